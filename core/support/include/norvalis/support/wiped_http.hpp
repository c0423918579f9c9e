#pragma once

// HTTP requests that carry a credential, on Beast: the header fields live in
// blocks that are wiped when freed, and the request goes out as one wiped
// buffer written whole. Beast's TLS stream gathers a write of several small
// buffers (a serialized header comes in many) into a buffer of its own that
// it frees unwiped; a single buffer it passes straight to the TLS library,
// whose freed blocks are wiped (wipe_crypto_heap_on_free).

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>

#include "norvalis/support/secret.hpp"

namespace norvalis::support {

using WipedFields = boost::beast::http::basic_fields<WipingAllocator<char>>;
template <class Body>
using WipedRequest = boost::beast::http::request<Body, WipedFields>;

// The request as it goes on the wire: the start line, the fields and the body.
template <class Body>
WipedString serialized_request(WipedRequest<Body>& request) {
    WipedString out;
    boost::beast::http::request_serializer<Body, WipedFields> serializer(request);
    boost::beast::error_code error;
    while (!error && !serializer.is_done()) {
        serializer.next(error, [&](boost::beast::error_code&, const auto& buffers) {
            std::size_t taken = 0;
            for (const auto piece : boost::beast::buffers_range_ref(buffers)) {
                out.append(static_cast<const char*>(piece.data()), piece.size());
                taken += piece.size();
            }
            serializer.consume(taken);
        });
    }
    return out;
}

}  // namespace norvalis::support
