#pragma once

// Reading JSON into records with the rules the service's files were written
// for:
// - a member name matches the field of that exact name, failing that a field
//   whose name equals it regardless of case; other members are ignored;
// - members are applied in document order, so of duplicates the last wins;
// - null leaves a scalar or record field as it is and empties a list, table,
//   optional or any-JSON field;
// - a value of the wrong kind (a string for an integer, 1.0 or 1e2 for an
//   integer, a number outside the field's range) is a type error: the field
//   keeps its value, decoding goes on, and the first type error is answered;
// - a syntax error decodes nothing and is answered.
// Type errors read "json: cannot unmarshal string into field ConfigJSON.Port
// of type int32"; syntax errors "invalid character 'x' after object key",
// "unexpected end of JSON input".
//
// A record declares its fields once in a JsonRecord; the same table encodes
// it again (members in declared order). Records, codecs and decoders keep no
// global state; a JsonRecord may be shared by threads once built.

#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/json_encode.h"
#include "utils/json_reader.h"
#include "utils/result.h"

namespace utils {

// Pre-encoded JSON kept as written.
struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;
};

// The state of one decoding: the reader positioned on the first token of the
// value being decoded, the path of fields for error messages and the first
// type error. Codecs use it; callers use DecodeJson.
class JsonDecoder {
 public:
  using Token = JsonReader::Token;

  JsonDecoder(std::string_view text, JsonInput input, std::string root_type);

  Token token() const { return reader_.token(); }
  JsonReader& reader() { return reader_; }

  // Reads the first token of the next array element; false at the end of the
  // array or on a syntax error.
  bool NextElement();
  // Reads the next member name into key and the first token of its value;
  // false at the end of the object or on a syntax error.
  bool NextMember(std::string& key);

  // Records a type error for the current value (unless one was recorded
  // before, or the value is a syntax error) and skips the value. With
  // literal the number is named as written.
  void Mismatch(std::string_view type, bool literal = false);
  void PushField(std::string_view name) { path_.emplace_back(name); }
  void PopField() { path_.pop_back(); }

  // The current value as an any-JSON value (numbers as doubles; of duplicate
  // members the last).
  nlohmann::json Any();
  // The current number token as a double; none when it overflows.
  std::optional<double> Number();

  // Reads to the end of the input. The syntax error if there was one
  // (nothing may be kept then), else the first type error.
  Error Finish();
  bool syntax_failed() const { return static_cast<bool>(reader_.error()); }

 private:
  void AnyInto(nlohmann::json& out);
  [[gnu::noinline]] static void MakeContainer(nlohmann::json& out, bool object);
  [[gnu::noinline]] static nlohmann::json& MemberPlace(nlohmann::json& object, const std::string& key);
  [[gnu::noinline]] static nlohmann::json& ElementPlace(nlohmann::json& array);
  [[gnu::noinline]] void ScalarInto(nlohmann::json& out);

  JsonReader reader_;
  std::string root_type_;
  std::vector<std::string> path_;
  Error type_error_;
};

// Empties value from its leaves up, so that destroying it allocates nothing.
// nlohmann's destructor of an array or object first allocates a stack for
// its members: with memory short that throws out of a noexcept destructor
// and ends the process, typically while a failed allocation is being
// unwound. Recursion is as deep as the value's nesting (a decoded value's
// is at most kJsonMaxDepth, which the decoding's own stack held).
void ReleaseJson(nlohmann::json& value) noexcept;

// How to decode and encode one C++ type. decode starts on the first token of
// the value and consumes all of it. release, set only for types that hold
// any-JSON values, applies ReleaseJson to each of them; a decoding that
// throws (memory ran short) releases what it built before it is unwound.
template <typename T>
struct JsonCodec {
  std::string type_name;
  std::function<void(JsonDecoder&, T&)> decode;
  std::function<void(JsonWriter&, const T&)> encode;
  std::function<void(T&)> release = nullptr;
};

JsonCodec<bool> JsonBoolCodec();
JsonCodec<double> JsonDoubleCodec();
JsonCodec<std::string> JsonStringCodec();
// Numbers become doubles, as the encoder writes them.
JsonCodec<nlohmann::json> JsonAnyCodec();
JsonCodec<RawJson> JsonRawCodec();

template <typename T>
JsonCodec<T> JsonIntegerCodec() {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  std::string name = std::string(std::is_signed_v<T> ? "int" : "uint") +
                     std::to_string(std::numeric_limits<T>::digits + std::is_signed_v<T>);
  return {name,
          [name](JsonDecoder& d, T& out) {
            if (d.token() == JsonReader::Token::kNull) return;
            if (d.token() != JsonReader::Token::kNumber) return d.Mismatch(name);
            const std::string_view raw = d.reader().raw();
            T v{};
            const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
            // A fraction or exponent stops the parse early, so it fails here too.
            if (ec != std::errc() || end != raw.data() + raw.size()) return d.Mismatch(name, true);
            out = v;
          },
          [](JsonWriter& w, const T& v) {
            if constexpr (std::is_signed_v<T>) {
              w.Int(static_cast<int64_t>(v));
            } else {
              w.Uint(static_cast<uint64_t>(v));
            }
          }};
}

template <typename T>
JsonCodec<std::vector<T>> JsonVectorCodec(JsonCodec<T> elem) {
  static_assert(!std::is_same_v<T, bool>, "std::vector<bool> has no element references");
  std::string name = "list of " + elem.type_name;
  return {name,
          [name, elem](JsonDecoder& d, std::vector<T>& out) {
            if (d.token() == JsonReader::Token::kNull) return out.clear();
            if (d.token() != JsonReader::Token::kBeginArray) return d.Mismatch(name);
            size_t n = 0;
            while (d.NextElement()) {
              if (n == out.size()) out.emplace_back();
              elem.decode(d, out[n++]);
            }
            out.resize(n);
          },
          [elem](JsonWriter& w, const std::vector<T>& v) {
            w.BeginArray();
            for (const T& e : v) elem.encode(w, e);
            w.EndArray();
          },
          elem.release ? std::function<void(std::vector<T>&)>([elem](std::vector<T>& v) {
            for (T& e : v) elem.release(e);
          })
                       : nullptr};
}

// Tables are objects; a decoded member replaces the entry of its name.
template <typename T>
JsonCodec<std::map<std::string, T>> JsonMapCodec(JsonCodec<T> elem) {
  std::string name = "table of " + elem.type_name;
  return {name,
          [name, elem](JsonDecoder& d, std::map<std::string, T>& out) {
            if (d.token() == JsonReader::Token::kNull) return out.clear();
            if (d.token() != JsonReader::Token::kBeginObject) return d.Mismatch(name);
            std::string key;
            while (d.NextMember(key)) {
              T v{};
              try {
                d.PushField(key);
                elem.decode(d, v);
                d.PopField();
                out.insert_or_assign(key, std::move(v));
              } catch (...) {
                if (elem.release) elem.release(v);
                throw;
              }
            }
          },
          [elem](JsonWriter& w, const std::map<std::string, T>& v) {
            w.BeginObject();
            for (const auto& [k, e] : v) {
              w.Key(k);
              elem.encode(w, e);
            }
            w.EndObject();
          },
          elem.release ? std::function<void(std::map<std::string, T>&)>([elem](std::map<std::string, T>& m) {
            for (auto& [k, e] : m) elem.release(e);
          })
                       : nullptr};
}

// None is null both ways.
template <typename T>
JsonCodec<std::optional<T>> JsonOptionalCodec(JsonCodec<T> elem) {
  return {elem.type_name,
          [elem](JsonDecoder& d, std::optional<T>& out) {
            if (d.token() == JsonReader::Token::kNull) return out.reset();
            if (!out) out.emplace();
            elem.decode(d, *out);
          },
          [elem](JsonWriter& w, const std::optional<T>& v) {
            if (v) {
              elem.encode(w, *v);
            } else {
              w.Null();
            }
          },
          elem.release ? std::function<void(std::optional<T>&)>([elem](std::optional<T>& o) {
            if (o) elem.release(*o);
          })
                       : nullptr};
}

namespace json_detail {
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename T>
struct IsMap<std::map<std::string, T>> : std::true_type {};
template <typename T>
inline constexpr bool kAlwaysFalse = false;
}  // namespace json_detail

// The codec of T built from the codec of the type at its core: T itself, or
// the element type of a (nested) list, table or optional.
template <typename T, typename E>
JsonCodec<T> LiftJsonCodec(const JsonCodec<E>& core) {
  if constexpr (std::is_same_v<T, E>) {
    return core;
  } else if constexpr (json_detail::IsVector<T>::value) {
    return JsonVectorCodec(LiftJsonCodec<typename T::value_type>(core));
  } else if constexpr (json_detail::IsMap<T>::value) {
    return JsonMapCodec(LiftJsonCodec<typename T::mapped_type>(core));
  } else if constexpr (json_detail::IsOptional<T>::value) {
    return JsonOptionalCodec(LiftJsonCodec<typename T::value_type>(core));
  } else {
    static_assert(json_detail::kAlwaysFalse<T>, "the field's type does not hold the given codec's type");
  }
}

// The codec of a scalar type, or of lists, tables and optionals of them.
template <typename T>
JsonCodec<T> DefaultJsonCodec() {
  if constexpr (std::is_same_v<T, bool>) {
    return JsonBoolCodec();
  } else if constexpr (std::is_integral_v<T>) {
    return JsonIntegerCodec<T>();
  } else if constexpr (std::is_same_v<T, double>) {
    return JsonDoubleCodec();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return JsonStringCodec();
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return JsonAnyCodec();
  } else if constexpr (std::is_same_v<T, RawJson>) {
    return JsonRawCodec();
  } else if constexpr (json_detail::IsVector<T>::value) {
    return JsonVectorCodec(DefaultJsonCodec<typename T::value_type>());
  } else if constexpr (json_detail::IsMap<T>::value) {
    return JsonMapCodec(DefaultJsonCodec<typename T::mapped_type>());
  } else if constexpr (json_detail::IsOptional<T>::value) {
    return JsonOptionalCodec(DefaultJsonCodec<typename T::value_type>());
  } else {
    static_assert(json_detail::kAlwaysFalse<T>, "a record field needs its JsonRecord");
  }
}

// Finds the field for a member name: exact first, then regardless of case
// (ASCII letters, and the Kelvin sign and long s that fold to k and s).
class JsonFieldIndex {
 public:
  explicit JsonFieldIndex(std::vector<std::string> names);
  // The field's position, or -1.
  int32_t Find(std::string_view key) const;

 private:
  std::vector<std::string> names_;
  std::vector<std::string> folded_;
};

// One member of record R.
template <typename R>
struct JsonRecordField {
  std::string name;
  std::function<void(JsonDecoder&, R&)> decode;
  std::function<void(JsonWriter&, const R&)> encode;
  std::function<void(R&)> release = nullptr;  // as JsonCodec's, for this member
};

// A field handled by codec, or by lists, tables or optionals of it when the
// field is one.
template <typename R, typename T, typename E>
JsonRecordField<R> JsonField(std::string name, T R::*member, const JsonCodec<E>& codec) {
  JsonCodec<T> c = LiftJsonCodec<T>(codec);
  return {name, [member, c](JsonDecoder& d, R& r) { c.decode(d, r.*member); },
          [name, member, c](JsonWriter& w, const R& r) {
            w.Key(name);
            c.encode(w, r.*member);
          },
          c.release ? std::function<void(R&)>([member, c](R& r) { c.release(r.*member); }) : nullptr};
}

// A field of a scalar type (or a list, table or optional of one).
template <typename R, typename T>
JsonRecordField<R> JsonField(std::string name, T R::*member) {
  return JsonField(std::move(name), member, DefaultJsonCodec<T>());
}

// The fields of a record type R, by JSON name, in the order they are written:
//   static const JsonRecord<FwSetFile> set_file("FwSetFile", {
//       JsonField("FwSetFilePath", &FwSetFile::FwSetFilePath), ...});
//   static const JsonRecord<ConfigJSON> conf("ConfigJSON", {
//       JsonField("Port", &ConfigJSON::Port),
//       JsonField("GlobalPolicy", &ConfigJSON::GlobalPolicy, set_file), ...});
// The name appears in type errors. Codecs taken from a record share its
// table, so the record may go out of scope after use.
template <typename R>
class JsonRecord {
 public:
  JsonRecord(std::string name, std::vector<JsonRecordField<R>> fields)
      : impl_(std::make_shared<const Impl>(std::move(name), std::move(fields))) {}

  const std::string& name() const { return impl_->name; }

  JsonCodec<R> codec() const {
    std::shared_ptr<const Impl> impl = impl_;
    std::function<void(R&)> release;
    for (const auto& f : impl->fields) {
      if (f.release) {
        release = [impl](R& v) {
          for (const auto& field : impl->fields) {
            if (field.release) field.release(v);
          }
        };
        break;
      }
    }
    return {impl->name, [impl](JsonDecoder& d, R& out) { impl->Decode(d, out); },
            [impl](JsonWriter& w, const R& v) {
              w.BeginObject();
              for (const auto& f : impl->fields) f.encode(w, v);
              w.EndObject();
            },
            std::move(release)};
  }

 private:
  struct Impl {
    Impl(std::string n, std::vector<JsonRecordField<R>> f)
        : name(std::move(n)), fields(std::move(f)), index(Names(fields)) {}

    static std::vector<std::string> Names(const std::vector<JsonRecordField<R>>& fields) {
      std::vector<std::string> names;
      for (const auto& f : fields) names.push_back(f.name);
      return names;
    }

    void Decode(JsonDecoder& d, R& out) const {
      if (d.token() == JsonReader::Token::kNull) return;
      if (d.token() != JsonReader::Token::kBeginObject) return d.Mismatch(name);
      std::string key;
      while (d.NextMember(key)) {
        const int32_t i = index.Find(key);
        if (i < 0) {
          d.reader().SkipValue();
          continue;
        }
        const auto& f = fields[static_cast<size_t>(i)];
        d.PushField(f.name);
        f.decode(d, out);
        d.PopField();
      }
    }

    std::string name;
    std::vector<JsonRecordField<R>> fields;
    JsonFieldIndex index;
  };

  std::shared_ptr<const Impl> impl_;
};

// A field of record type E (or a list, table or optional of it).
template <typename R, typename T, typename E>
JsonRecordField<R> JsonField(std::string name, T R::*member, const JsonRecord<E>& record) {
  return JsonField(std::move(name), member, record.codec());
}

// Decodes text into out with the rules at the top. On a syntax error out is
// left as it was; after type errors it holds everything that did decode.
template <typename T>
Error DecodeJson(std::string_view text, const JsonCodec<T>& codec, T& out, JsonInput input = JsonInput::kWhole) {
  JsonDecoder d(text, input, codec.type_name);
  T value = out;
  try {
    if (d.reader().Next() != JsonReader::Token::kError) codec.decode(d, value);
  } catch (...) {
    if (codec.release) codec.release(value);
    throw;
  }
  Error err = d.Finish();
  if (!d.syntax_failed()) out = std::move(value);
  return err;
}

template <typename R>
Error DecodeJson(std::string_view text, const JsonRecord<R>& record, R& out, JsonInput input = JsonInput::kWhole) {
  return DecodeJson(text, record.codec(), out, input);
}

// text as an any-JSON value (null on a syntax error).
Result<nlohmann::json> DecodeAny(std::string_view text, JsonInput input = JsonInput::kWhole);

template <typename T>
Result<std::string> EncodeJson(const T& value, const JsonCodec<T>& codec,
                               std::optional<JsonIndent> indent = std::nullopt) {
  JsonWriter w(std::move(indent));
  codec.encode(w, value);
  return w.Finish();
}

template <typename R>
Result<std::string> EncodeJson(const R& value, const JsonRecord<R>& record,
                               std::optional<JsonIndent> indent = std::nullopt) {
  return EncodeJson(value, record.codec(), std::move(indent));
}

}  // namespace utils
