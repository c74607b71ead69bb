// The type texts that travel beside serialized bytes: fixed constants in the spelling of the
// compiler the system was first built with, never typeid output, so that every process produces
// the same text. The same text is the rendering of the value type in the data objects' errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace Json {
class Value;
}

namespace qel::serialization {

// Closes a template argument list: one blank stands between two closing angle brackets.
inline std::string close_angle(std::string text) {
  text += (!text.empty() && text.back() == '>') ? " >" : ">";
  return text;
}

// type_text<T>::get() gives the text of T. A struct declares its own text where it is
// defined, as `static constexpr const char* serialization_type_text`.
template <typename T, typename = void>
struct type_text;

namespace detail {
template <typename T>
struct fixed_text;
#define QEL_SERIALIZATION_FIXED_TEXT(type, text) \
  template <>                                    \
  struct fixed_text<type> {                      \
    static constexpr const char* value = text;   \
  }
QEL_SERIALIZATION_FIXED_TEXT(bool, "bool");
QEL_SERIALIZATION_FIXED_TEXT(char, "char");
QEL_SERIALIZATION_FIXED_TEXT(wchar_t, "wchar_t");
QEL_SERIALIZATION_FIXED_TEXT(signed char, "signed char");
QEL_SERIALIZATION_FIXED_TEXT(unsigned char, "unsigned char");
QEL_SERIALIZATION_FIXED_TEXT(short, "short");
QEL_SERIALIZATION_FIXED_TEXT(unsigned short, "unsigned short");
QEL_SERIALIZATION_FIXED_TEXT(int, "int");
QEL_SERIALIZATION_FIXED_TEXT(unsigned int, "unsigned int");
// Both 64-bit kinds of g++ are the other compiler's one 64-bit kind.
QEL_SERIALIZATION_FIXED_TEXT(long, "__int64");
QEL_SERIALIZATION_FIXED_TEXT(unsigned long, "unsigned __int64");
QEL_SERIALIZATION_FIXED_TEXT(long long, "__int64");
QEL_SERIALIZATION_FIXED_TEXT(unsigned long long, "unsigned __int64");
QEL_SERIALIZATION_FIXED_TEXT(float, "float");
QEL_SERIALIZATION_FIXED_TEXT(double, "double");
QEL_SERIALIZATION_FIXED_TEXT(long double, "long double");
QEL_SERIALIZATION_FIXED_TEXT(std::byte, "enum std::byte");
QEL_SERIALIZATION_FIXED_TEXT(Json::Value, "class Json::Value");
QEL_SERIALIZATION_FIXED_TEXT(std::remove_cv_t<decltype(std::ignore)>, "struct std::_Ignore");
#undef QEL_SERIALIZATION_FIXED_TEXT

template <typename T>
concept has_fixed_text = requires {
  fixed_text<T>::value;
};

template <typename T>
concept declares_text = requires {
  { T::serialization_type_text } -> std::convertible_to<const char*>;
};

template <typename... Ts>
std::string argument_list(const char* head) {
  std::string text = head;
  bool first = true;
  ((text += (first ? "" : ","), text += type_text<Ts>::get(), first = false), ...);
  return close_angle(std::move(text));
}
}  // namespace detail

template <typename T>
struct type_text<T, std::enable_if_t<detail::has_fixed_text<T>>> {
  static std::string get() { return detail::fixed_text<T>::value; }
};

template <typename T>
struct type_text<T, std::enable_if_t<detail::declares_text<T>>> {
  static std::string get() { return T::serialization_type_text; }
};

// A const type, such as the type of std::ignore inside a tuple.
template <typename T>
struct type_text<const T> {
  static std::string get() {
    std::string text = type_text<T>::get();
    text += " const ";
    return text;
  }
};

template <typename C>
struct type_text<std::char_traits<C>> {
  static std::string get() { return detail::argument_list<C>("struct std::char_traits<"); }
};

template <typename T>
struct type_text<std::allocator<T>> {
  static std::string get() { return detail::argument_list<T>("class std::allocator<"); }
};

template <typename T>
struct type_text<std::less<T>> {
  static std::string get() { return detail::argument_list<T>("struct std::less<"); }
};

template <typename C>
struct type_text<std::basic_string<C>> {
  static std::string get() {
    return detail::argument_list<C, std::char_traits<C>, std::allocator<C>>("class std::basic_string<");
  }
};

template <typename T>
struct type_text<std::vector<T>> {
  static std::string get() { return detail::argument_list<T, std::allocator<T>>("class std::vector<"); }
};

template <typename T>
struct type_text<std::optional<T>> {
  static std::string get() { return detail::argument_list<T>("class std::optional<"); }
};

template <typename K, typename V>
struct type_text<std::map<K, V>> {
  static std::string get() {
    return detail::argument_list<K, V, std::less<K>, std::allocator<std::pair<const K, V>>>("class std::map<");
  }
};

template <typename... Ts>
struct type_text<std::tuple<Ts...>> {
  static std::string get() { return detail::argument_list<Ts...>("class std::tuple<"); }
};

template <typename A, typename B>
struct type_text<std::pair<A, B>> {
  static std::string get() { return detail::argument_list<A, B>("struct std::pair<"); }
};

// The type text of T.
template <typename T>
std::string type_name() {
  return type_text<T>::get();
}

}  // namespace qel::serialization
