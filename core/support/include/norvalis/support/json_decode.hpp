#pragma once

// Typed decoding of stored JSON documents.
//
// A binding says, once per type, how a JSON value becomes that type: a record
// (object or array form, strict or lenient, required / optional / defaulted
// fields, checks after reading), a plain enumeration, a tagged enumeration, a
// checked text, a list or a keyed map. Decoding is all or nothing: a failure
// anywhere inside a document fails the whole document with one message.
//
// Structural failures (wrong type, missing / repeated / unknown field, unknown
// spelling, bad length, malformed JSON, nesting deeper than 128) carry this
// decoder's own message, which names the field, key or spelling involved.
// Failures of a binding's checks carry the binding's message verbatim.
//
// A type `T` of another namespace gets its default decoder through a function
// found by argument-dependent lookup in T's namespace:
//
//     const norvalis::support::RecordDecoder<T>& json_decoder(std::type_identity<T>);
//
// (any decoder class with value_type T will do). `decoder_for<T>()` then finds
// it, so fields, lists and maps of T need no further mention of it.
//
//     const RecordDecoder<Lease>& json_decoder(std::type_identity<Lease>) {
//         static const RecordDecoder<Lease> decoder =
//             RecordDecoder<Lease>("Lease")                       // strict; UnknownKeys::Skip for lenient
//                 .field("meeting_id", &Lease::meeting_id, checked_text(is_ok, "meeting_id is bad"))
//                 .field("phase", &Lease::phase)                  // bound by its own json_decoder
//                 .optional("title", &Lease::title)               // std::optional<V>; absent or null
//                 .defaulted("cleanup", &Lease::cleanup, false)   // absent -> false; null fails
//                 .check([](const Lease& l) { return l.generation != 0; }, "session generation must be positive");
//         return decoder;
//     }
//     auto lease = decode_json<Lease>(text);   // DecodeResult<Lease>
//
// Positions in structural messages (" at line L column C") refer to the
// decoded text; in the generic-value-first mode, to the value's compact text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "norvalis/support/json.hpp"

namespace norvalis::support {

struct DecodeError {
    std::string message;
    // The message is a binding's check message and is kept verbatim.
    bool check = false;
    // A structural message that already names its field, key or spelling.
    bool placed = false;

    friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

template <class T>
using DecodeResult = std::expected<T, DecodeError>;

// A structural failure; `placed` when the message names its field, key or spelling.
DecodeError decode_failure(std::string message, bool placed = false);
// A failure of a binding's own check.
DecodeError check_failure(std::string message);
// A failure of the underlying reader (malformed JSON, wrong JSON type, integer out of range, nesting).
DecodeError reader_failure(const JsonError& error);
// Names the field a structural failure happened in ("field `name`: ..."), once:
// the innermost field wins, and check messages are never changed.
DecodeError in_field(DecodeError error, std::string_view field);

// "null", "boolean", "number", "string", "array", "object".
std::string_view json_type_name(JsonType type);
// "`a`, `b`, `c`".
std::string quoted_names(const std::vector<std::string>& names);
// "unknown field `k`, expected one of `a`, `b`" (or "expected `a`", or "there are no fields").
std::string unknown_field_message(std::string_view key, const std::vector<std::string>& fields);
// "unknown variant `s`, expected one of `a`, `b`" (or "expected `a`").
std::string unknown_variant_message(std::string_view spelling, const std::vector<std::string>& spellings);

// A type-erased decoder of one JSON value into a T. Every decoder class below
// converts to it.
template <class T>
class Decoder {
public:
    using value_type = T;
    using Function = std::function<DecodeResult<T>(JsonReader&)>;

    explicit Decoder(Function fn) : fn_(std::move(fn)) {}

    template <class D>
    requires(!std::is_same_v<std::remove_cvref_t<D>, Decoder> &&
             std::is_same_v<typename std::remove_cvref_t<D>::value_type, T> &&
             requires(const std::remove_cvref_t<D>& d, JsonReader& r) {
                 { d.decode(r) } -> std::same_as<DecodeResult<T>>;
             }) Decoder(D&& decoder)  // NOLINT(google-explicit-constructor): every decoder converts
        : fn_([d = std::remove_cvref_t<D>(std::forward<D>(decoder))](JsonReader& r) { return d.decode(r); }) {}

    DecodeResult<T> decode(JsonReader& reader) const { return fn_(reader); }

private:
    Function fn_;
};

template <class D>
concept JsonDecoder = requires(const D& d, JsonReader& r) {
    typename D::value_type;
    { d.decode(r) } -> std::same_as<DecodeResult<typename D::value_type>>;
};

template <class T>
Decoder<T> decoder_for();

namespace detail {

void json_decoder() = delete;  // blocks ordinary lookup: bindings are found by ADL only

template <class T>
concept AdlBound = requires(JsonReader& r) {
    { json_decoder(std::type_identity<T>{}).decode(r) } -> std::same_as<DecodeResult<T>>;
};

template <class T>
struct IsVector : std::false_type {};
template <class V, class A>
struct IsVector<std::vector<V, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class V>
struct IsOptional<std::optional<V>> : std::true_type {};

template <class T>
struct IsStdArray : std::false_type {};
template <class V, std::size_t N>
struct IsStdArray<std::array<V, N>> : std::true_type {};

template <class T>
struct IsTuple : std::false_type {};
template <class... Ts>
struct IsTuple<std::tuple<Ts...>> : std::true_type {};

template <class T>
struct IsTextMap : std::false_type {};
template <class V, class C, class A>
struct IsTextMap<std::map<std::string, V, C, A>> : std::true_type {};

template <class>
inline constexpr bool kAlwaysFalse = false;

template <class T>
DecodeResult<T> adl_decode(JsonReader& reader) {
    return json_decoder(std::type_identity<T>{}).decode(reader);
}

// "invalid length F, expected WHAT with N element(s)" (or "MIN to MAX elements").
std::string length_message(std::size_t found, std::size_t min, std::size_t max, std::string_view what);

// Consumes the rest of an open array, counting its elements (`found` already read).
std::expected<std::size_t, DecodeError> count_rest(JsonReader& reader, std::size_t found);

}  // namespace detail

// ---------------------------------------------------------------------------
// Scalars

Decoder<bool> bool_decoder();

// Any JSON string (the empty one included).
Decoder<std::string> text_decoder();

// A JSON integer (no fraction, no exponent) whose exact value lies in [min, max].
template <class I>
requires(std::is_integral_v<I> &&
         !std::is_same_v<I, bool>) Decoder<I> integer_decoder(I min = std::numeric_limits<I>::min(),
                                                              I max = std::numeric_limits<I>::max()) {
    return Decoder<I>([min, max](JsonReader& r) -> DecodeResult<I> {
        if constexpr (std::is_unsigned_v<I>) {
            const auto mark = r.mark();
            auto value = r.read_u64(static_cast<std::uint64_t>(max));
            if (!value) return std::unexpected(reader_failure(value.error()));
            if (*value < static_cast<std::uint64_t>(min)) {
                r.reset(mark);
                return std::unexpected(decode_failure("invalid value: integer `" + std::to_string(*value) +
                                                      "` is out of range, expected at least " + std::to_string(min)));
            }
            return static_cast<I>(*value);
        } else {
            auto value = r.read_i64(static_cast<std::int64_t>(min), static_cast<std::int64_t>(max));
            if (!value) return std::unexpected(reader_failure(value.error()));
            return static_cast<I>(*value);
        }
    });
}

// The scalar decoders every binding uses are compiled once, in json_decode.cpp.
extern template class Decoder<bool>;
extern template class Decoder<std::string>;
extern template class Decoder<std::int8_t>;
extern template class Decoder<std::int16_t>;
extern template class Decoder<std::int32_t>;
extern template class Decoder<std::int64_t>;
extern template class Decoder<std::uint8_t>;
extern template class Decoder<std::uint16_t>;
extern template class Decoder<std::uint32_t>;
extern template class Decoder<std::uint64_t>;
extern template Decoder<std::int8_t> integer_decoder<std::int8_t>(std::int8_t, std::int8_t);
extern template Decoder<std::int16_t> integer_decoder<std::int16_t>(std::int16_t, std::int16_t);
extern template Decoder<std::int32_t> integer_decoder<std::int32_t>(std::int32_t, std::int32_t);
extern template Decoder<std::int64_t> integer_decoder<std::int64_t>(std::int64_t, std::int64_t);
extern template Decoder<std::uint8_t> integer_decoder<std::uint8_t>(std::uint8_t, std::uint8_t);
extern template Decoder<std::uint16_t> integer_decoder<std::uint16_t>(std::uint16_t, std::uint16_t);
extern template Decoder<std::uint32_t> integer_decoder<std::uint32_t>(std::uint32_t, std::uint32_t);
extern template Decoder<std::uint64_t> integer_decoder<std::uint64_t>(std::uint64_t, std::uint64_t);

// ---------------------------------------------------------------------------
// Checks and conversions while reading

// Decodes with `decoder`, then `pred(value)` must hold, else the decode fails with `message`.
template <JsonDecoder D, class Pred>
Decoder<typename D::value_type> checked(D decoder, Pred pred, std::string message) {
    using V = typename D::value_type;
    return Decoder<V>([decoder = std::move(decoder), pred = std::move(pred),
                       message = std::move(message)](JsonReader& r) -> DecodeResult<V> {
        auto value = decoder.decode(r);
        if (!value) return value;
        if (!pred(std::as_const(*value))) return std::unexpected(check_failure(message));
        return value;
    });
}

// A JSON string that must pass `pred`, else the decode fails with `message`.
template <class Pred>
Decoder<std::string> checked_text(Pred pred, std::string message) {
    return checked(
        text_decoder(), [pred = std::move(pred)](const std::string& s) { return pred(std::string_view(s)); },
        std::move(message));
}

// Decodes with `decoder`, then converts the value with `fn`, which returns
// std::expected<Out, E>; E is a message (std::string) or a DecodeError.
// A refused conversion fails the decode with that message.
template <JsonDecoder D, class Fn>
auto converted(D decoder, Fn fn) {
    using V = typename D::value_type;
    using R = std::invoke_result_t<const Fn&, V&&>;
    using Out = typename R::value_type;
    using E = typename R::error_type;
    return Decoder<Out>([decoder = std::move(decoder), fn = std::move(fn)](JsonReader& r) -> DecodeResult<Out> {
        auto value = decoder.decode(r);
        if (!value) return std::unexpected(std::move(value.error()));
        R result = fn(std::move(*value));
        if (!result) {
            if constexpr (std::is_same_v<E, DecodeError>) {
                return std::unexpected(std::move(result.error()));
            } else {
                return std::unexpected(check_failure(std::string(std::move(result.error()))));
            }
        }
        return Out(std::move(*result));
    });
}

// ---------------------------------------------------------------------------
// Containers

// null, or a value of `decoder`.
template <JsonDecoder D>
Decoder<std::optional<typename D::value_type>> nullable(D decoder) {
    using V = typename D::value_type;
    return Decoder<std::optional<V>>([decoder = std::move(decoder)](JsonReader& r) -> DecodeResult<std::optional<V>> {
        auto null = r.read_null_if_present();
        if (!null) return std::unexpected(reader_failure(null.error()));
        if (*null) return std::optional<V>();
        auto value = decoder.decode(r);
        if (!value) return std::unexpected(std::move(value.error()));
        return std::optional<V>(std::move(*value));
    });
}

// A JSON array of values of one type, in order.
template <JsonDecoder D>
Decoder<std::vector<typename D::value_type>> list_of(D decoder) {
    using V = typename D::value_type;
    return Decoder<std::vector<V>>([decoder = std::move(decoder)](JsonReader& r) -> DecodeResult<std::vector<V>> {
        if (auto ok = r.begin_array(); !ok) return std::unexpected(reader_failure(ok.error()));
        std::vector<V> out;
        while (true) {
            auto more = r.next_element();
            if (!more) return std::unexpected(reader_failure(more.error()));
            if (!*more) return out;
            auto value = decoder.decode(r);
            if (!value) return std::unexpected(std::move(value.error()));
            out.push_back(std::move(*value));
        }
    });
}

// A JSON array of exactly N values of one type.
template <std::size_t N, JsonDecoder D>
Decoder<std::array<typename D::value_type, N>> array_of(D decoder) {
    using V = typename D::value_type;
    using A = std::array<V, N>;
    return Decoder<A>([decoder = std::move(decoder)](JsonReader& r) -> DecodeResult<A> {
        if (auto ok = r.begin_array(); !ok) return std::unexpected(reader_failure(ok.error()));
        A out{};
        for (std::size_t i = 0; i < N; ++i) {
            auto more = r.next_element();
            if (!more) return std::unexpected(reader_failure(more.error()));
            if (!*more) return std::unexpected(decode_failure(detail::length_message(i, N, N, "an array")));
            auto value = decoder.decode(r);
            if (!value) return std::unexpected(std::move(value.error()));
            out[i] = std::move(*value);
        }
        auto found = detail::count_rest(r, N);
        if (!found) return std::unexpected(std::move(found.error()));
        if (*found != N) return std::unexpected(decode_failure(detail::length_message(*found, N, N, "an array")));
        return out;
    });
}

// A JSON array of exactly sizeof...(Ds) values, one per decoder.
template <JsonDecoder... Ds>
Decoder<std::tuple<typename Ds::value_type...>> tuple_of(Ds... decoders) {
    using Tuple = std::tuple<typename Ds::value_type...>;
    constexpr std::size_t N = sizeof...(Ds);
    return Decoder<Tuple>([decoders = std::make_tuple(std::move(decoders)...)](JsonReader& r) -> DecodeResult<Tuple> {
        if (auto ok = r.begin_array(); !ok) return std::unexpected(reader_failure(ok.error()));
        Tuple out{};
        std::optional<DecodeError> failure;
        auto step = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
            if (failure) return;
            auto more = r.next_element();
            if (!more) {
                failure = reader_failure(more.error());
                return;
            }
            if (!*more) {
                failure = decode_failure(detail::length_message(I, N, N, "a tuple"));
                return;
            }
            auto value = std::get<I>(decoders).decode(r);
            if (!value) {
                failure = std::move(value.error());
                return;
            }
            std::get<I>(out) = std::move(*value);
        };
        [&]<std::size_t... I>(std::index_sequence<I...>) { (step(std::integral_constant<std::size_t, I>{}), ...); }
        (std::make_index_sequence<N>{});
        if (failure) return std::unexpected(std::move(*failure));
        auto found = detail::count_rest(r, N);
        if (!found) return std::unexpected(std::move(found.error()));
        if (*found != N) return std::unexpected(decode_failure(detail::length_message(*found, N, N, "a tuple")));
        return out;
    });
}

// The identity key of a keyed map whose keys are any text.
inline std::expected<std::string, std::string> text_key(std::string key) { return key; }

// A JSON object used as a map from a checked key to a value. `key_fn(std::string)`
// returns std::expected<K, std::string>: the key or the check's message. When a
// key occurs twice the later entry replaces the earlier one; entries are held
// ordered by key.
template <class KeyFn, JsonDecoder D>
auto keyed_map(KeyFn key_fn, D decoder) {
    using KR = std::invoke_result_t<const KeyFn&, std::string>;
    using K = typename KR::value_type;
    using V = typename D::value_type;
    using Map = std::map<K, V>;
    return Decoder<Map>([key_fn = std::move(key_fn), decoder = std::move(decoder)](JsonReader& r) -> DecodeResult<Map> {
        if (auto ok = r.begin_object(); !ok) return std::unexpected(reader_failure(ok.error()));
        Map out;
        while (true) {
            auto key = r.next_key();
            if (!key) return std::unexpected(reader_failure(key.error()));
            if (!key->has_value()) return out;
            KR checked_key = key_fn(**key);
            if (!checked_key) return std::unexpected(check_failure(std::string(std::move(checked_key.error()))));
            auto value = decoder.decode(r);
            if (!value) return std::unexpected(in_field(std::move(value.error()), **key));
            out.insert_or_assign(std::move(*checked_key), std::move(*value));
        }
    });
}

// ---------------------------------------------------------------------------
// Plain enumerations

namespace detail {

// The type-independent part of EnumDecoder: finds the spelling's index.
class EnumCore {
public:
    EnumCore(std::string type_name, std::vector<std::string> spellings);

    std::expected<std::size_t, DecodeError> decode(JsonReader& r) const;
    std::expected<std::size_t, DecodeError> lookup(std::string_view spelling) const;
    const std::vector<std::string>& names() const noexcept { return spellings_; }

private:
    std::string type_name_;
    std::vector<std::string> spellings_;
};

}  // namespace detail

// One of a fixed set of spellings, written as a JSON string or as an object
// with exactly one key, the spelling, whose value is null.
template <class E>
class EnumDecoder {
public:
    using value_type = E;

    EnumDecoder(std::string type_name, std::vector<std::pair<std::string, E>> spellings)
        : core_(std::move(type_name), spelling_names(spellings)) {
        values_.reserve(spellings.size());
        for (const auto& entry : spellings) values_.push_back(entry.second);
    }

    DecodeResult<E> decode(JsonReader& r) const { return value_at(core_.decode(r)); }

    DecodeResult<E> lookup(std::string_view spelling) const { return value_at(core_.lookup(spelling)); }

    std::vector<std::string> names() const { return core_.names(); }

private:
    static std::vector<std::string> spelling_names(const std::vector<std::pair<std::string, E>>& spellings) {
        std::vector<std::string> out;
        out.reserve(spellings.size());
        for (const auto& entry : spellings) out.push_back(entry.first);
        return out;
    }

    DecodeResult<E> value_at(std::expected<std::size_t, DecodeError> index) const {
        if (!index) return std::unexpected(std::move(index.error()));
        return values_[*index];
    }

    detail::EnumCore core_;
    std::vector<E> values_;
};

// ---------------------------------------------------------------------------
// Records

enum class UnknownKeys {
    Refuse,  // strict: a key that is not a field fails the decode
    Skip,    // lenient: such a key is skipped with its value (well-formed JSON, any depth)
};

namespace detail {

// The type-independent part of RecordDecoder: both forms, field lookup,
// lengths, defaults and checks. The record is passed as a pointer to a
// default-constructed value that the field readers fill in.
class RecordCore {
public:
    using Read = std::function<DecodeResult<void>(JsonReader&, void*)>;
    using Absent = std::function<void(void*)>;  // empty for a required field
    using Check = std::function<std::expected<void, std::string>(const void*)>;

    RecordCore(std::string type_name, UnknownKeys unknown);

    void add_field(std::string name, bool trailing, Read read, Absent absent);
    void add_check(Check check);
    void require_complete_array_form() noexcept { complete_array_form_ = true; }

    const std::string& type_name() const noexcept { return type_name_; }
    std::vector<std::string> names() const;

    DecodeResult<void> decode(JsonReader& r, void* out) const;
    DecodeResult<void> decode_object(JsonReader& r, std::optional<std::string_view> tag, void* out) const;
    DecodeResult<void> decode_elements(JsonReader& r, void* out) const;

private:
    struct Field {
        std::string name;
        bool trailing = false;  // may be left off the end of the array form
        Read read;
        Absent absent;
    };

    std::size_t find(std::string_view name) const;
    std::string length_message(std::size_t found) const;
    DecodeResult<void> settle(const void* out) const;

    std::string type_name_;
    UnknownKeys unknown_;
    bool complete_array_form_ = false;
    std::vector<Field> fields_;
    std::vector<Check> checks_;
};

}  // namespace detail

// A JSON object whose keys are the fields of T (or an array of the field
// values in declaration order). T must be default-constructible; each field
// is written through its member pointer.
template <class T>
class RecordDecoder {
public:
    using value_type = T;
    using Check = std::function<std::expected<void, std::string>(const T&)>;

    explicit RecordDecoder(std::string type_name, UnknownKeys unknown = UnknownKeys::Refuse)
        : core_(std::move(type_name), unknown) {}

    // A required field.
    template <class M, JsonDecoder D = Decoder<M>>
    RecordDecoder& field(std::string name, M T::*member, D decoder = decoder_for<M>()) {
        static_assert(std::is_same_v<typename D::value_type, M>, "the decoder must produce the member's type");
        core_.add_field(std::move(name), false, member_reader(member, std::move(decoder)), nullptr);
        return *this;
    }

    // An optional field: absent or null means none.
    template <class V, JsonDecoder D = Decoder<V>>
    RecordDecoder& optional(std::string name, std::optional<V> T::*member, D decoder = decoder_for<V>()) {
        return add_optional(std::move(name), member, std::move(decoder), false);
    }

    // An optional field that may also be left off the end of the array form.
    template <class V, JsonDecoder D = Decoder<V>>
    RecordDecoder& optional_defaulted(std::string name, std::optional<V> T::*member, D decoder = decoder_for<V>()) {
        return add_optional(std::move(name), member, std::move(decoder), true);
    }

    // A defaulted field: absent means `value` (also at the end of the array
    // form); null fails unless the decoder accepts it.
    template <class M, JsonDecoder D = Decoder<M>>
    RecordDecoder& defaulted(std::string name, M T::*member, std::type_identity_t<M> value,
                             D decoder = decoder_for<M>()) {
        static_assert(std::is_same_v<typename D::value_type, M>, "the decoder must produce the member's type");
        core_.add_field(std::move(name), true, member_reader(member, std::move(decoder)),
                        [member, value = std::move(value)](void* out) { static_cast<T*>(out)->*member = value; });
        return *this;
    }

    // A check that runs once the record is complete; checks run in the order given.
    RecordDecoder& check(Check fn) {
        core_.add_check([fn = std::move(fn)](const void* value) { return fn(*static_cast<const T*>(value)); });
        return *this;
    }
    template <class Pred>
    RecordDecoder& check(Pred pred, std::string message) {
        core_.add_check([pred = std::move(pred),
                         message = std::move(message)](const void* value) -> std::expected<void, std::string> {
            if (pred(*static_cast<const T*>(value))) return {};
            return std::unexpected(message);
        });
        return *this;
    }

    // The array form must hold every field, defaulted ones included (they
    // may still be left out of the object form).
    RecordDecoder& complete_array_form() {
        core_.require_complete_array_form();
        return *this;
    }

    const std::string& type_name() const noexcept { return core_.type_name(); }

    DecodeResult<T> decode(JsonReader& r) const {
        T out{};
        if (auto ok = core_.decode(r, &out); !ok) return std::unexpected(std::move(ok.error()));
        return out;
    }

    // The object form at the reader's position. A key equal to `tag` is
    // passed over (the tag of a tagged enumeration, already read).
    DecodeResult<T> decode_object(JsonReader& r, std::optional<std::string_view> tag) const {
        T out{};
        if (auto ok = core_.decode_object(r, tag, &out); !ok) return std::unexpected(std::move(ok.error()));
        return out;
    }

    // The array form, inside an array whose opening bracket (and, for a
    // tagged enumeration, the tag) has been read: the field values in
    // declaration order, then the closing bracket.
    DecodeResult<T> decode_elements(JsonReader& r) const {
        T out{};
        if (auto ok = core_.decode_elements(r, &out); !ok) return std::unexpected(std::move(ok.error()));
        return out;
    }

    std::vector<std::string> names() const { return core_.names(); }

private:
    template <class M, class D>
    static detail::RecordCore::Read member_reader(M T::*member, D decoder) {
        return [member, decoder = std::move(decoder)](JsonReader& r, void* out) -> DecodeResult<void> {
            auto value = decoder.decode(r);
            if (!value) return std::unexpected(std::move(value.error()));
            static_cast<T*>(out)->*member = std::move(*value);
            return {};
        };
    }

    template <class V, class D>
    RecordDecoder& add_optional(std::string name, std::optional<V> T::*member, D decoder, bool trailing) {
        static_assert(std::is_same_v<typename D::value_type, V>, "the decoder must produce the member's value type");
        core_.add_field(
            std::move(name), trailing,
            [member, decoder = std::move(decoder)](JsonReader& r, void* out) -> DecodeResult<void> {
                auto null = r.read_null_if_present();
                if (!null) return std::unexpected(reader_failure(null.error()));
                if (*null) {
                    static_cast<T*>(out)->*member = std::nullopt;
                    return {};
                }
                auto value = decoder.decode(r);
                if (!value) return std::unexpected(std::move(value.error()));
                static_cast<T*>(out)->*member = std::move(*value);
                return {};
            },
            [member](void* out) { static_cast<T*>(out)->*member = std::nullopt; });
        return *this;
    }

    detail::RecordCore core_;
};

// A record read from its object form only, for documents that were never
// written as an array of values: an array is refused like any other type.
template <class T>
Decoder<T> object_form(RecordDecoder<T> record) {
    return Decoder<T>([record = std::move(record)](JsonReader& r) -> DecodeResult<T> {
        auto type = r.peek();
        if (!type) return std::unexpected(reader_failure(type.error()));
        if (*type != JsonType::Object) {
            return std::unexpected(decode_failure("invalid type: " + std::string(json_type_name(*type)) +
                                                  ", expected struct " + record.type_name()));
        }
        return record.decode_object(r, std::nullopt);
    });
}

// ---------------------------------------------------------------------------
// Tagged enumerations

namespace detail {

// The type-independent part of TaggedDecoder: finds the variant named by the tag.
class TaggedCore {
public:
    TaggedCore(std::string type_name, std::string tag);

    void add_variant(std::string spelling);
    void accept_positions() noexcept { positions_ = true; }
    const std::string& type_name() const noexcept { return type_name_; }
    const std::string& tag() const noexcept { return tag_; }
    const std::vector<std::string>& names() const noexcept { return spellings_; }

    struct Selection {
        std::size_t index = 0;
        bool object = false;
    };
    // The variant of the value at the reader. In the object form the reader
    // is left at the object's start; in the array form, after the tag.
    std::expected<Selection, DecodeError> select(JsonReader& r) const;

    // The rest of a variant without fields: the whole object, or the end of
    // the array after its tag.
    static DecodeResult<void> skip_unit_object(JsonReader& r);
    static DecodeResult<void> finish_unit_array(JsonReader& r, const std::string& type_name);

private:
    // The tag's value at the reader: a spelling, or a position when allowed.
    using TagValue = std::variant<std::string, std::size_t>;
    std::expected<TagValue, DecodeError> read_tag(JsonReader& r) const;
    std::expected<std::size_t, DecodeError> find(const TagValue& tag) const;

    std::string type_name_;
    std::string tag_;
    std::vector<std::string> spellings_;
    bool positions_ = false;
};

}  // namespace detail

// A JSON object holding a tag key (for example "kind" or "type") whose string
// value names the variant; the object's other keys are the variant's fields.
// The tag may appear anywhere in the object. The array form holds the tag
// first, then the variant's field values in declaration order.
template <class V>
class TaggedDecoder {
public:
    using value_type = V;

    TaggedDecoder(std::string type_name, std::string tag) : core_(std::move(type_name), std::move(tag)) {}

    // The tag may also be a non-negative integer: the variant's position in
    // the order the variants were added (0 for the first), in both forms.
    TaggedDecoder& tags_by_position() {
        core_.accept_positions();
        return *this;
    }

    // A variant without fields: only the tag is needed, other keys are read
    // as JSON and ignored.
    TaggedDecoder& unit(std::string spelling, V value) {
        core_.add_variant(std::move(spelling));
        variants_.push_back(Variant{[value](JsonReader& r, std::string_view) -> DecodeResult<V> {
                                        if (auto ok = detail::TaggedCore::skip_unit_object(r); !ok)
                                            return std::unexpected(std::move(ok.error()));
                                        return value;
                                    },
                                    [value, name = core_.type_name()](JsonReader& r) -> DecodeResult<V> {
                                        if (auto ok = detail::TaggedCore::finish_unit_array(r, name); !ok) {
                                            return std::unexpected(std::move(ok.error()));
                                        }
                                        return value;
                                    }});
        return *this;
    }

    // A variant with fields, decoded by `record`; the record's value converts
    // to V (for example an alternative of a std::variant), or `wrap` turns it into one.
    template <class A>
    TaggedDecoder& variant(std::string spelling, RecordDecoder<A> record) {
        return variant(std::move(spelling), std::move(record), [](A&& a) { return V(std::move(a)); });
    }
    template <class A, class Wrap>
    TaggedDecoder& variant(std::string spelling, RecordDecoder<A> record, Wrap wrap) {
        core_.add_variant(std::move(spelling));
        variants_.push_back(Variant{[record, wrap](JsonReader& r, std::string_view tag) -> DecodeResult<V> {
                                        auto value = record.decode_object(r, tag);
                                        if (!value) return std::unexpected(std::move(value.error()));
                                        return V(wrap(std::move(*value)));
                                    },
                                    [record, wrap](JsonReader& r) -> DecodeResult<V> {
                                        auto value = record.decode_elements(r);
                                        if (!value) return std::unexpected(std::move(value.error()));
                                        return V(wrap(std::move(*value)));
                                    }});
        return *this;
    }

    DecodeResult<V> decode(JsonReader& r) const {
        auto selected = core_.select(r);
        if (!selected) return std::unexpected(std::move(selected.error()));
        const Variant& variant = variants_[selected->index];
        if (selected->object) return variant.from_object(r, core_.tag());
        return variant.from_array(r);
    }

    std::vector<std::string> names() const { return core_.names(); }

private:
    struct Variant {
        std::function<DecodeResult<V>(JsonReader&, std::string_view)> from_object;
        std::function<DecodeResult<V>(JsonReader&)> from_array;
    };

    detail::TaggedCore core_;
    std::vector<Variant> variants_;
};

// ---------------------------------------------------------------------------
// Default decoders

// bool, std::string, integers (exact range of the type), std::optional (null
// or a value), std::vector (a list), std::array (exactly N), std::tuple
// (exactly its size), std::map<std::string, V> (a keyed map, later key wins),
// and every type with a json_decoder binding found by ADL. The binding is looked
// up when decoding, so a binding may refer to its own type.
template <class T>
Decoder<T> decoder_for() {
    if constexpr (std::is_same_v<T, bool>) {
        return bool_decoder();
    } else if constexpr (std::is_same_v<T, std::string>) {
        return text_decoder();
    } else if constexpr (std::is_integral_v<T>) {
        return integer_decoder<T>();
    } else if constexpr (detail::IsOptional<T>::value) {
        return nullable(decoder_for<typename T::value_type>());
    } else if constexpr (detail::IsVector<T>::value) {
        return list_of(decoder_for<typename T::value_type>());
    } else if constexpr (detail::IsStdArray<T>::value) {
        return array_of<std::tuple_size_v<T>>(decoder_for<typename T::value_type>());
    } else if constexpr (detail::IsTuple<T>::value) {
        return []<class... Ts>(std::type_identity<std::tuple<Ts...>>) {
            return tuple_of(decoder_for<Ts>()...);
        }(std::type_identity<T>{});
    } else if constexpr (detail::IsTextMap<T>::value) {
        return keyed_map(&text_key, decoder_for<typename T::mapped_type>());
    } else if constexpr (detail::AdlBound<T>) {
        return Decoder<T>(&detail::adl_decode<T>);
    } else {
        static_assert(detail::kAlwaysFalse<T>,
                      "no JSON decoder for this type: bind it with json_decoder(std::type_identity<T>)");
    }
}

// ---------------------------------------------------------------------------
// Documents

// One whole document: leading and trailing white space allowed, exactly one
// value, nothing after it.
template <JsonDecoder D>
DecodeResult<typename D::value_type> decode_json(std::string_view text, const D& decoder) {
    JsonReader reader(text);
    auto value = decoder.decode(reader);
    if (!value) return value;
    if (auto ok = reader.finish(); !ok) return std::unexpected(reader_failure(ok.error()));
    return value;
}

template <class T>
DecodeResult<T> decode_json(std::string_view text) {
    return decode_json(text, decoder_for<T>());
}

// The generic-value-first mode: the value was parsed into a generic JSON
// value (where a repeated key keeps its last occurrence) and is decoded under
// the same rules from there.
template <JsonDecoder D>
DecodeResult<typename D::value_type> decode_json_value(const nlohmann::json& value, const D& decoder) {
    auto text = dump_compact(value);
    if (!text) return std::unexpected(decode_failure(text.error().message));
    return decode_json(*text, decoder);
}
template <JsonDecoder D>
DecodeResult<typename D::value_type> decode_json_value(const nlohmann::ordered_json& value, const D& decoder) {
    auto text = dump_compact(value);
    if (!text) return std::unexpected(decode_failure(text.error().message));
    return decode_json(*text, decoder);
}
template <class T>
DecodeResult<T> decode_json_value(const nlohmann::json& value) {
    return decode_json_value(value, decoder_for<T>());
}

// Parses the text into a generic value (the last of a repeated key wins,
// nesting bounded), then decodes that value.
template <JsonDecoder D>
DecodeResult<typename D::value_type> decode_json_generic(std::string_view text, const D& decoder) {
    auto last_wins = last_wins_compact_text(text);
    if (!last_wins) return std::unexpected(reader_failure(last_wins.error()));
    return decode_json(*last_wins, decoder);
}
template <class T>
DecodeResult<T> decode_json_generic(std::string_view text) {
    return decode_json_generic(text, decoder_for<T>());
}

}  // namespace norvalis::support
