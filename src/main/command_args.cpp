/*
 * Reads typed values out of a command's JSON arguments and turns each refusal into one sentence
 * that names the argument and the command. The free parsers and helpers produce only the reason,
 * and CommandArgs::refuse wraps it once, so a reason must not name the command itself. Required
 * values go through field, while optional ones look the member up directly and take null as
 * absent. A CommandArgs holds a view of the command's name and a reference to the JSON, so both
 * must outlive it.
 */
#include "main/command_args.hpp"

#include <array>
#include <utility>

namespace veldari::main {
namespace {

using nlohmann::json;

// The JSON type named the way the reasons read ("found a string").
std::string_view type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a boolean";
    // The library stores 1, -1 and 1.5 as three different types, but to the page they are all
    // numbers.
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "a number";
    case json::value_t::string:
      return "a string";
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    // Binary and discarded values end here; parsed JSON text does not yield a binary one.
    default:
      return "an unsupported value";
  }
}

std::string expected(std::string_view what, const json& found) {
  std::string s = "expected ";
  s += what;
  s += ", found ";
  s += type_name(found);
  return s;
}

// Null is returned both for a missing key and for arguments that are not an object, so callers
// need no type check first. A member holding JSON null is found and gives a real pointer, which
// callers must test with is_null where it counts as absent. The pointer refers into `object` and
// lasts no longer than it does.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string missing_member(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

// The value `value` names in `names`; the refusal says what was expected, and where when `key`
// is not empty.
template <class E, std::size_t N>
util::Result<E> named(const util::EnumNames<E, N>& names, const json& value, std::string_view key) {
  const std::string where = key.empty() ? std::string() : " in `" + std::string(key) + "`";
  if (!value.is_string()) return util::fail(expected(names.one_of() + where, value));
  // The type check above must come first: get_ref throws when the value is not a string.
  const auto& s = value.get_ref<const std::string&>();
  if (auto found = names.find(s)) return *found;
  return util::fail("unknown variant `" + s + "`" + where + ", expected " + names.one_of());
}

}  // namespace

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason) {
  std::string s = "invalid args `";
  s += key;
  s += "` for command `";
  s += command;
  s += "`: ";
  s += reason;
  return s;
}

std::unexpected<util::Error> CommandArgs::refuse(std::string_view key,
                                                 std::string_view reason) const {
  return util::fail(invalid_args_text(key, command_, reason));
}

// A member that is null counts as present here, so a required text sent as null is refused with
// "expected a string, found null" and not with "missing field".
util::Result<const json*> CommandArgs::field(std::string_view key) const {
  const json* v = member(args_, key);
  if (v == nullptr) return refuse(key, "missing field");
  return v;
}

util::Result<std::string> CommandArgs::text(std::string_view key) const {
  auto v = field(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) return refuse(key, expected("a string", **v));
  return (*v)->get<std::string>();
}

util::Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
  const json* v = member(args_, key);
  // Absent and null are both a success without a value; an empty string is a value of its own and
  // is returned as one.
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return refuse(key, expected("a string", *v));
  return std::optional<std::string>(v->get<std::string>());
}

util::Result<bool> CommandArgs::boolean(std::string_view key) const {
  auto v = field(key);
  if (!v) return std::unexpected(v.error());
  // Nothing is converted: 0, 1 and "true" are refused.
  if (!(*v)->is_boolean()) return refuse(key, expected("a boolean", **v));
  return (*v)->get<bool>();
}

util::Result<float> CommandArgs::float32(std::string_view key) const {
  auto v = field(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_number()) return refuse(key, expected("a number", **v));
  // The number is narrowed to the nearest float, so 0.1 comes out as about 0.100000001. Code that
  // compares it with a double must allow for that difference.
  return static_cast<float>((*v)->get<double>());
}

util::Result<std::optional<double>> CommandArgs::optional_number(std::string_view key) const {
  const json* v = member(args_, key);
  if (v == nullptr || v->is_null()) return std::optional<double>();
  if (!v->is_number()) return refuse(key, expected("a number", *v));
  return std::optional<double>(v->get<double>());
}

util::Result<double> CommandArgs::number(std::string_view key) const {
  auto v = field(key);
  if (!v) return std::unexpected(v.error());
  // Whole numbers pass too and are converted: 1 comes back as 1.0.
  if (!(*v)->is_number()) return refuse(key, expected("a number", **v));
  return (*v)->get<double>();
}

util::Result<exports::FilterCriteria> CommandArgs::filter_criteria(std::string_view key) const {
  return parsed(key, &parse_filter_criteria);
}

util::Result<exports::DrawCriteria> CommandArgs::draw_criteria(std::string_view key) const {
  return parsed(key, &parse_draw_criteria);
}

// The template's body can stay in this source file because scoring and engine below are what
// instantiate it.
template <class E, std::size_t N>
util::Result<E> CommandArgs::named_or(std::string_view key, const util::EnumNames<E, N>& names,
                                      E fallback) const {
  const json* v = member(args_, key);
  if (v == nullptr || v->is_null()) return fallback;
  // The key is left empty because refuse already names it; passing it here would put the same name
  // in the sentence twice.
  auto found = named(names, *v, "");
  if (!found) return refuse(key, found.error().message);
  return *found;
}

util::Result<opencv_yolov5::Scoring> CommandArgs::scoring(std::string_view key) const {
  return named_or(key, opencv_yolov5::SCORING_NAMES, opencv_yolov5::Scoring::objectness);
}

util::Result<opencv_yolov5::Engine> CommandArgs::engine(std::string_view key) const {
  return named_or(key, opencv_yolov5::ENGINE_NAMES, opencv_yolov5::DEFAULT_ENGINE);
}

util::Result<exports::IncludeCriteria> parse_include_criteria(const json& value,
                                                              std::string_view key) {
  return named(exports::INCLUDE_CRITERIA_NAMES, value, key);
}

// All four members are required, and members with other names are ignored. The first missing or
// invalid one in table order ends the reading, so the caller gets either complete criteria or a
// single reason, never a partly filled result.
util::Result<exports::FilterCriteria> parse_filter_criteria(const json& value) {
  if (!value.is_object()) return util::fail(expected("an object", value));
  exports::FilterCriteria out;
  // The table points into `out`, so each value lands in its field as the loop reaches it. A new
  // criterion needs a row here and the array's size raised to match.
  const std::array<std::pair<std::string_view, exports::IncludeCriteria*>, 4> fields = {{
      {"animals", &out.animals},
      {"humans", &out.humans},
      {"vehicles", &out.vehicles},
      {"empty", &out.empty},
  }};
  for (const auto& [key, target] : fields) {
    const json* v = member(value, key);
    if (v == nullptr) return util::fail(missing_member(key));
    // The member's name goes along because the outer refusal names only the argument that holds
    // the whole object.
    auto c = parse_include_criteria(*v, key);
    if (!c) return std::unexpected(c.error());
    *target = *c;
  }
  return out;
}

// Works as parse_filter_criteria does, but with plain booleans for three members; there is no
// "empty" here, and one that is sent is ignored.
util::Result<exports::DrawCriteria> parse_draw_criteria(const json& value) {
  if (!value.is_object()) return util::fail(expected("an object", value));
  exports::DrawCriteria out;
  const std::array<std::pair<std::string_view, bool*>, 3> fields = {{
      {"animals", &out.animals},
      {"humans", &out.humans},
      {"vehicles", &out.vehicles},
  }};
  for (const auto& [key, target] : fields) {
    const json* v = member(value, key);
    if (v == nullptr) return util::fail(missing_member(key));
    // Null is refused like any other wrong type, so a box cannot be left undecided.
    if (!v->is_boolean()) {
      return util::fail("expected a boolean in `" + std::string(key) + "`, found " +
                        std::string(type_name(*v)));
    }
    *target = v->get<bool>();
  }
  return out;
}

}  // namespace veldari::main
