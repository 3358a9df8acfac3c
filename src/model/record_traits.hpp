#pragma once
// Compile-time helpers shared by the reader and the written forms: what a
// record is, and how to recognise the member types of the field tables.

#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

namespace korvane::model {

template <class T>
concept RecordType = requires {
  { T::record_name } -> std::convertible_to<std::string_view>;
  T::fields();
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
inline constexpr bool is_vector_v = is_vector<T>::value;

}  // namespace korvane::model
