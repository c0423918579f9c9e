// The one translation unit with the non-template code of Boost.Asio (its
// TLS layer included) and Beast; see CMakeLists.txt.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
