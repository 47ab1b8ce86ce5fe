#pragma once
// Reading the page's JSON arguments. Every reader names the argument and the command in its
// error text, so the page (and its developer) can see which argument was refused and why.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "exports/image.hpp"
#include "opencv_yolov5/engine_kind.hpp"
#include "opencv_yolov5/scoring.hpp"
#include "util/error.hpp"

namespace veldari::main {

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason);

class CommandArgs {
 public:
  CommandArgs(std::string_view command, const nlohmann::json& args)
      : command_(command), args_(args) {}

  util::Result<std::string> text(std::string_view key) const;
  // A text that may be absent or null (nothing then).
  util::Result<std::optional<std::string>> optional_text(std::string_view key) const;
  util::Result<bool> boolean(std::string_view key) const;
  // A JSON number read as a 32-bit float (null and other types are refused).
  util::Result<float> float32(std::string_view key) const;
  // A JSON number as it was sent.
  util::Result<double> number(std::string_view key) const;
  util::Result<exports::FilterCriteria> filter_criteria(std::string_view key) const;
  util::Result<exports::DrawCriteria> draw_criteria(std::string_view key) const;
  // A scoring rule by its name (opencv_yolov5::SCORING_NAMES); absent or null is the default.
  util::Result<opencv_yolov5::Scoring> scoring(std::string_view key) const;
  // An engine by its name (opencv_yolov5::ENGINE_NAMES); absent or null is the default.
  util::Result<opencv_yolov5::Engine> engine(std::string_view key) const;
  // A JSON number that may be absent or null (nothing then).
  util::Result<std::optional<double>> optional_number(std::string_view key) const;
  // The value under `key` read by `parse`; its refusal's reason goes out under `key`.
  template <class T>
  util::Result<T> parsed(std::string_view key,
                         util::Result<T> (*parse)(const nlohmann::json&)) const;
  // The refusal of the value under `key`, for a reason found after reading it.
  std::unexpected<util::Error> refuse(std::string_view key, std::string_view reason) const;

 private:
  // The value named under `key` by `names`, `fallback` when it is absent or null.
  template <class E, std::size_t N>
  util::Result<E> named_or(std::string_view key, const util::EnumNames<E, N>& names,
                           E fallback) const;
  // The value under `key`, or the "missing field" error.
  util::Result<const nlohmann::json*> field(std::string_view key) const;

  std::string_view command_;
  const nlohmann::json& args_;
};

template <class T>
util::Result<T> CommandArgs::parsed(std::string_view key,
                                    util::Result<T> (*parse)(const nlohmann::json&)) const {
  auto v = field(key);
  if (!v) return std::unexpected(v.error());
  auto value = parse(**v);
  if (!value) return refuse(key, value.error().message);
  return value;
}

// The criteria objects alone, with the reason text of a refusal (used by CommandArgs).
// `key` names the member in the reason ("unknown variant `Foo` in `animals`, ...").
util::Result<exports::IncludeCriteria> parse_include_criteria(const nlohmann::json& value,
                                                              std::string_view key = {});
util::Result<exports::FilterCriteria> parse_filter_criteria(const nlohmann::json& value);
util::Result<exports::DrawCriteria> parse_draw_criteria(const nlohmann::json& value);

}  // namespace veldari::main
