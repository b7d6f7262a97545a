// Printf-style formatting with Go's fmt verbs and default texts, so that the system's texts,
// written in that style ("type of message %s not registered to the network library"), can be
// used as they stand.
//
//   Sprintf("PTID(%s:%x)", name, id)     verbs %v %+v %#v %d %s %q %x %X %t %c %f %e %g %T %%
//   Sprint(a, b)                         default texts, blank between two non-texts
//   SprintSpaced(a, b)                   default texts joined by blanks
//   Errorf("decoding: %w", err)          the %w operand becomes the cause (Is() finds it)
//   ToString(v)                          the default text (%v) of one value
//
// Operands are type-erased at the call site (a pointer and two functions per operand); the
// parsing and nearly all of the work lives in format.cc so that call sites stay small.
// Supported operands: the kinds of brova/base/kinds.h (numbers, bools, enums, texts, byte strings,
// fixed byte arrays, records, lists, maps, optionals, shared_ptrs, Duration, Time,
// BinaryMarshaler), brova::Error, types with `std::string String() const`, C strings,
// std::string_view, ByteView and raw pointers.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "brova/base/error.h"
#include "brova/base/fields.h"
#include "brova/base/kinds.h"

namespace brova {

// A format text and the place it was written at, so that Errorf's errors record their
// caller's location rather than the formatter's. Made implicitly from anything a
// std::string_view can be made from.
class FormatText {
 public:
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  FormatText(const S& text, std::source_location where = std::source_location::current())
      : text_(text), where_(where) {}

  std::string_view text() const { return text_; }
  std::source_location where() const { return where_; }

 private:
  std::string_view text_;
  std::source_location where_;
};

namespace fmt_internal {

class Printer;
using PrintFn = void (*)(Printer& p, const void* value, char32_t verb);
using TypeNameFn = void (*)(std::string& out, const void* value);

// One type-erased operand. `value` points at the caller's object, which outlives the call.
struct Arg {
  const void* value = nullptr;
  PrintFn print = nullptr;
  TypeNameFn type_name = nullptr;
  const Error* error = nullptr;  // the operand when it is a brova::Error (for %w)
  bool is_text = false;          // a text kind: Sprint puts no blank next to it
  bool is_int = false;           // an integer that fits int64_t (for '*' widths)
  int64_t int_value = 0;
};

// The state of one formatting run. Its members are the building blocks the per-type print
// functions below call; they apply the current verb's flags, width and precision.
class Printer {
 public:
  struct Flags {
    bool plus = false, minus = false, sharp = false, space = false, zero = false;
    bool plus_v = false, sharp_v = false;  // %+v and %#v
    bool wid_present = false, prec_present = false;
    int wid = 0, prec = 0;
  };

  Printer() = default;
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  // Whole operands.
  void PrintArg(const Arg& arg, char32_t verb);
  void DoPrintf(std::string_view format, std::span<const Arg> args);
  void DoPrint(std::span<const Arg> args, bool always_spaced);
  std::string Take() { return std::move(buf_); }

  // Set by Errorf: %w accepts an Error operand, the first one found becomes the cause.
  void AllowWrap() { wrap_errs_ = true; }
  const Error* wrapped() const { return wrapped_; }

  bool plus_v() const { return flags_.plus_v; }
  bool sharp_v() const { return flags_.sharp_v; }
  // True when a String() method answers the verb (v, s, x, X, q and not %#v).
  bool UseStringer(char32_t verb) const;

  // Scalars.
  void Bool(bool v, char32_t verb);
  void Integer(uint64_t bits, bool is_signed, char32_t verb);
  void Float(double v, int size, char32_t verb);
  void Text(std::string_view v, char32_t verb);
  void ByteString(ByteView v, char32_t verb);  // Bytes and ByteView
  void ByteArray(ByteView v, char32_t verb);   // std::array<uint8_t, N>
  void ErrorValue(const Error& e, char32_t verb);
  void DurationValue(Duration d, char32_t verb);
  void TimeValue(Time t, char32_t verb);
  void Pointer(const void* ptr, char32_t verb);
  // The text of a String() method when the type has nothing else to show.
  void StringOnly(const std::string& text, char32_t verb);
  void Nil(char32_t verb);           // an absent optional or shared_ptr
  void NilInterface(char32_t verb);  // an absent Error or interface: Go's untyped nil
  void BadVerb(char32_t verb);       // %!d(type=value) for the operand being printed

  // Composites. `first` tracks the separator between items.
  void Write(std::string_view s) { buf_.append(s); }
  void Item(bool& first, const Arg& value, char32_t verb);
  void MapItem(bool& first, const Arg& key, const Arg& value, char32_t verb);
  void Field(bool& first, std::string_view name, const Arg& value, char32_t verb);

 private:
  void PrintNested(const Arg& arg, char32_t verb);

  std::string buf_;
  Flags flags_;
  const Arg* current_ = nullptr;  // the operand BadVerb reports
  bool erroring_ = false;         // inside BadVerb: no String() methods
  bool wrap_errs_ = false;
  const Error* wrapped_ = nullptr;
  bool reordered_ = false, good_arg_num_ = true;
};

std::string Format(std::string_view format, std::span<const Arg> args);
std::string Concat(std::span<const Arg> args, bool always_spaced);
Error FormatError(const FormatText& format, std::span<const Arg> args);

// "ns::sub::Type" -> "sub.Type" from a __PRETTY_FUNCTION__ text naming T.
void AppendPrettyName(std::string& out, std::string_view pretty_function);

template <class T>
void PrettyName(std::string& out) {
  AppendPrettyName(out, __PRETTY_FUNCTION__);
}

template <class T>
concept Stringer = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

template <class T>
struct IsStdArray : std::false_type {};
template <class T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {
  using Elem = T;
  static constexpr size_t kSize = N;
};

template <class T>
struct IsSpan : std::false_type {};
template <class T, size_t N>
struct IsSpan<std::span<T, N>> : std::true_type {
  using Elem = std::remove_cv_t<T>;
};

template <class T>
concept CharArray = std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>;

template <class T>
concept CString = std::is_same_v<T, const char*> || std::is_same_v<T, char*>;

template <class T>
concept AnyText = kind::Text<T> || std::is_same_v<T, std::string_view> || CString<T> || CharArray<T>;

template <class T>
concept ByteSpan = IsSpan<T>::value && std::is_same_v<typename IsSpan<T>::Elem, uint8_t>;

template <class T>
concept OtherArray = IsStdArray<T>::value && !kind::FixedBytes<T>;

template <class T>
concept OtherSpan = IsSpan<T>::value && !ByteSpan<T>;

template <class T>
void TypeName(std::string& out, const void* value);

template <class T>
Arg MakeArg(const T& v);

template <class T>
std::string_view TextOf(const T& v) {
  if constexpr (CString<T>) {
    return v == nullptr ? std::string_view() : std::string_view(v);
  } else if constexpr (CharArray<T>) {
    std::string_view s(v, std::extent_v<T>);
    return s.substr(0, s.find('\0'));
  } else {
    return std::string_view(v);
  }
}

// Prints a list's elements with the verb.
template <class Range>
void PrintItems(Printer& p, const Range& r, char32_t verb) {
  p.Write("[");
  bool first = true;
  for (const auto& e : r) p.Item(first, MakeArg(e), verb);
  p.Write("]");
}

template <Record R>
void PrintRecord(Printer& p, const R& r, char32_t verb) {
  p.Write("{");
  bool first = true;
  ForEachField<R>([&](const auto& f) {
    using F = std::remove_cvref_t<decltype(f)>;
    if constexpr (!IsPrivateField<F>::value) {
      using M = typename F::Member;
      const M& m = f.Get(r);
      // An embedded record shows as its value even when held by a shared_ptr.
      if constexpr (kind::RecordRef<M>) {
        if (f.Has(kEmbedded) && m != nullptr) {
          p.Field(first, f.name, MakeArg(*m), verb);
          return;
        }
      }
      p.Field(first, f.name, MakeArg(m), verb);
    }
  });
  p.Write("}");
}

// The print function of one operand type.
template <class T>
void Print(Printer& p, const void* value, char32_t verb) {
  const T& v = *static_cast<const T*>(value);
  if constexpr (std::is_same_v<T, Error>) {
    p.ErrorValue(v, verb);
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    p.NilInterface(verb);
  } else {
    if constexpr (Stringer<T>) {
      if (p.UseStringer(verb)) {
        p.Text(v.String(), verb);
        return;
      }
    }
    if constexpr (std::is_same_v<T, bool>) {
      p.Bool(v, verb);
    } else if constexpr (std::is_enum_v<T>) {
      using U = std::underlying_type_t<T>;
      p.Integer(static_cast<uint64_t>(static_cast<U>(v)), std::is_signed_v<U>, verb);
    } else if constexpr (std::is_same_v<T, char>) {
      p.Integer(static_cast<unsigned char>(v), false, verb);
    } else if constexpr (std::is_integral_v<T>) {
      p.Integer(static_cast<uint64_t>(v), std::is_signed_v<T>, verb);
    } else if constexpr (std::is_floating_point_v<T>) {
      p.Float(static_cast<double>(v), sizeof(T) == 4 ? 32 : 64, verb);
    } else if constexpr (AnyText<T>) {
      p.Text(TextOf(v), verb);
    } else if constexpr (kind::ByteString<T>) {
      p.ByteString(ByteView(v.data(), v.size()), verb);
    } else if constexpr (ByteSpan<T>) {
      p.ByteString(ByteView(v.data(), v.size()), verb);
    } else if constexpr (kind::FixedBytes<T>) {
      p.ByteArray(ByteView(v.data(), v.size()), verb);
    } else if constexpr (kind::DurationKind<T>) {
      p.DurationValue(v, verb);
    } else if constexpr (kind::TimeKind<T>) {
      p.TimeValue(v, verb);
    } else if constexpr (kind::List<T> || OtherArray<T> || OtherSpan<T>) {
      PrintItems(p, v, verb);
    } else if constexpr (kind::OptionalList<T>) {
      if (v.has_value()) {
        PrintItems(p, *v, verb);
      } else {
        p.Write("[]");
      }
    } else if constexpr (kind::MapKind<T>) {
      p.Write("map[");
      bool first = true;
      for (const auto& [key, val] : v) p.MapItem(first, MakeArg(key), MakeArg(val), verb);
      p.Write("]");
    } else if constexpr (kind::OptionalRef<T>) {
      if (v.has_value()) {
        Print<typename kind::IsOptional<T>::Elem>(p, &*v, verb);
      } else {
        p.Nil(verb);
      }
    } else if constexpr (kind::IsSharedPtr<T>::value) {
      using E = typename kind::IsSharedPtr<T>::Elem;
      if (v == nullptr) {
        if constexpr (std::is_abstract_v<E>) {
          p.NilInterface(verb);
        } else {
          p.Nil(verb);
        }
      } else {
        if constexpr (Record<E> && !Stringer<E>) p.Write("&");
        Print<std::remove_cv_t<E>>(p, v.get(), verb);
      }
    } else if constexpr (Record<T>) {
      PrintRecord(p, v, verb);
    } else if constexpr (std::is_pointer_v<T>) {
      p.Pointer(static_cast<const void*>(v), verb);
    } else if constexpr (Stringer<T>) {
      p.StringOnly(v.String(), verb);
    } else {
      static_assert(sizeof(T) == 0, "brova::Sprintf: this operand type cannot be printed");
    }
  }
}

// Go-like type names for %T and the %!verb(type=value) forms.
template <class T>
void TypeName(std::string& out, const void* value) {
  if constexpr (std::is_same_v<T, Error>) {
    if (value != nullptr && !*static_cast<const Error*>(value)) {
      out += "<nil>";
    } else {
      out += "brova.Error";
    }
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    out += "<nil>";
  } else if constexpr (Record<T>) {
    out += T::kRecordName;
  } else if constexpr (std::is_same_v<T, bool>) {
    out += "bool";
  } else if constexpr (std::is_same_v<T, char>) {
    out += "uint8";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::is_signed_v<T> ? "int" : "uint";
    out += std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_floating_point_v<T>) {
    out += sizeof(T) == 4 ? "float32" : "float64";
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                       CString<T> || CharArray<T>) {
    out += "string";
  } else if constexpr (std::is_same_v<T, Bytes> || ByteSpan<T>) {
    out += "[]uint8";
  } else if constexpr (kind::DurationKind<T>) {
    out += "time.Duration";
  } else if constexpr (kind::TimeKind<T>) {
    out += "time.Time";
  } else if constexpr (IsStdArray<T>::value) {
    out += "[";
    out += std::to_string(IsStdArray<T>::kSize);
    out += "]";
    TypeName<typename IsStdArray<T>::Elem>(out, nullptr);
  } else if constexpr (kind::IsVector<T>::value) {
    out += "[]";
    TypeName<typename kind::IsVector<T>::Elem>(out, nullptr);
  } else if constexpr (IsSpan<T>::value) {
    out += "[]";
    TypeName<typename IsSpan<T>::Elem>(out, nullptr);
  } else if constexpr (kind::OptionalList<T>) {
    TypeName<typename kind::IsOptional<T>::Elem>(out, nullptr);
  } else if constexpr (kind::MapKind<T>) {
    out += "map[";
    TypeName<typename kind::IsMap<T>::Key>(out, nullptr);
    out += "]";
    TypeName<typename kind::IsMap<T>::Value>(out, nullptr);
  } else if constexpr (kind::OptionalRef<T>) {
    out += "*";
    TypeName<typename kind::IsOptional<T>::Elem>(out, nullptr);
  } else if constexpr (kind::IsSharedPtr<T>::value) {
    using E = std::remove_cv_t<typename kind::IsSharedPtr<T>::Elem>;
    if constexpr (std::is_abstract_v<E>) {
      if (value != nullptr && *static_cast<const T*>(value) == nullptr) {
        out += "<nil>";
      } else {
        PrettyName<E>(out);
      }
    } else {
      out += "*";
      TypeName<E>(out, nullptr);
    }
  } else if constexpr (std::is_same_v<T, const void*> || std::is_same_v<T, void*>) {
    out += "unsafe.Pointer";
  } else if constexpr (std::is_pointer_v<T>) {
    out += "*";
    TypeName<std::remove_cv_t<std::remove_pointer_t<T>>>(out, nullptr);
  } else {
    PrettyName<T>(out);  // enums, named texts and byte strings, Stringers
  }
}

template <class T>
Arg MakeArg(const T& v) {
  Arg a;
  a.value = static_cast<const void*>(&v);
  a.print = &Print<T>;
  a.type_name = &TypeName<T>;
  if constexpr (std::is_same_v<T, Error>) {
    a.error = &v;
  } else if constexpr (AnyText<T>) {
    a.is_text = true;
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if constexpr (std::is_signed_v<T>) {
      a.is_int = true;
      a.int_value = static_cast<int64_t>(v);
    } else {
      a.is_int = static_cast<uint64_t>(v) <= static_cast<uint64_t>(INT64_MAX);
      a.int_value = static_cast<int64_t>(v);
    }
  }
  return a;
}

}  // namespace fmt_internal

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const std::array<fmt_internal::Arg, sizeof...(A)> list{fmt_internal::MakeArg(args)...};
  return fmt_internal::Format(format, list);
}

// Go's Sprint: operands' default texts, a blank between two operands when neither is a text.
template <class... A>
std::string Sprint(const A&... args) {
  const std::array<fmt_internal::Arg, sizeof...(A)> list{fmt_internal::MakeArg(args)...};
  return fmt_internal::Concat(list, false);
}

// Operands' default texts joined by single blanks (no trailing newline).
template <class... A>
std::string SprintSpaced(const A&... args) {
  const std::array<fmt_internal::Arg, sizeof...(A)> list{fmt_internal::MakeArg(args)...};
  return fmt_internal::Concat(list, true);
}

// Formats like Sprintf; the operand matched by %w (a brova::Error) is printed like %v and
// becomes the cause of the returned error, so Is() finds it. The error records the caller's
// source location.
template <class... A>
Error Errorf(FormatText format, const A&... args) {
  const std::array<fmt_internal::Arg, sizeof...(A)> list{fmt_internal::MakeArg(args)...};
  return fmt_internal::FormatError(format, list);
}

// The default text (%v) of one value.
template <class T>
std::string ToString(const T& v) {
  const std::array<fmt_internal::Arg, 1> list{fmt_internal::MakeArg(v)};
  return fmt_internal::Concat(list, false);
}

}  // namespace brova
