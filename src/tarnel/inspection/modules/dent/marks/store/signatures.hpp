// The published signature of every operation, and the view through which an operation reads its
// arguments by name. The function table (module.cpp) publishes these same objects, and a name
// that is not in an operation's signature does not compile, so an operation cannot drift from
// what it publishes.
// May use: nothing but the standard C++ library and the argument slots.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string_view>

#include "names.hpp"

namespace marks {

struct Parameter {
  const char *name;
  const char *annotation;  // nullptr: none
};

// Positional-or-keyword parameters, then at most one keyword-only one with a bool default. (Spans
// and no null pointers: compilers with UBSan refuse a pointer compared in a constant expression.)
struct Signature {
  std::span<const Parameter> positional;
  std::span<const Parameter> keyword_only;  // empty or one
  bool keyword_only_default;
  const char *returns;

  constexpr std::size_t count() const { return positional.size() + keyword_only.size(); }
  // The slot of the parameter `name` among the bound arguments; count() where there is none.
  constexpr std::size_t slot(std::string_view name) const {
    for (std::size_t index = 0; index < count(); ++index) {
      const Parameter &parameter =
          index < positional.size() ? positional[index] : keyword_only[index - positional.size()];
      if (std::string_view(parameter.name) == name) {
        return index;
      }
    }
    return count();
  }
};

// A parameter name as a template argument.
template <std::size_t size>
struct ParameterName {
  constexpr ParameterName(const char (&name)[size]) { std::copy_n(name, size, text); }
  char text[size];
};

// The bound arguments of one call of the operation published with `signature`, read by name.
template <const Signature &signature>
class Arguments {
 public:
  explicit Arguments(Args args) : args_(args) {}
  template <ParameterName name>
  PyObject *get() const {
    constexpr std::size_t slot = signature.slot(name.text);
    static_assert(slot < signature.count(), "the operation's signature has no such parameter");
    return args_[slot];
  }

 private:
  Args args_;
};

namespace signatures {

inline constexpr Parameter product_id{"product_id", "str"};
inline constexpr Parameter name{"name", "str"};
inline constexpr Parameter reviewed[] = {{"reviewed", "bool"}};

inline constexpr Parameter by_product[] = {product_id};
inline constexpr Parameter by_name[] = {name};
inline constexpr Parameter by_frame[] = {product_id, name};
inline constexpr Parameter saving[] = {product_id, {"data", "dict[str, Any]"}};
inline constexpr Parameter intake[] = {product_id, {"filename", "str"}, {"image_bytes", "bytes"}};
inline constexpr Parameter editing[] = {product_id, name, {"points", "list[Mark] | None"}};
inline constexpr Parameter instance[] = {{"self", nullptr}};

inline constexpr Signature safe_name{by_name, {}, false, "str"};
inline constexpr Signature bundle_dir{by_product, {}, false, "Path"};
inline constexpr Signature frames_dir{by_product, {}, false, "Path"};
inline constexpr Signature marks_path{by_product, {}, false, "Path"};
inline constexpr Signature as_dict{instance, {}, false, "dict[str, float]"};
inline constexpr Signature empty{{}, {}, false, "dict[str, Any]"};
inline constexpr Signature load{by_product, {}, false, "dict[str, Any]"};
inline constexpr Signature save{saving, {}, false, "None"};
inline constexpr Signature add_frame{intake, reviewed, false, "str"};
inline constexpr Signature set_marks{editing, reviewed, true, "dict[str, Any]"};
inline constexpr Signature delete_frame{by_frame, {}, false, "bool"};
inline constexpr Signature clear{by_product, {}, false, "int"};
inline constexpr Signature summary{by_product, {}, false, "dict[str, Any]"};
inline constexpr Signature listing{by_product, {}, false, "list[dict[str, Any]]"};
inline constexpr Signature frame_path{by_frame, {}, false, "Path"};
inline constexpr Signature training_set{
    by_product, {}, false, "list[tuple[str, Path, list[tuple[float, float]]]]"};

}  // namespace signatures
}  // namespace marks
