/*
 * Reads a classifier's JSON description into a Description, refusing whatever it does not fully
 * understand, and writes one back as JSON. The text is parsed, checked for unknown fields, and
 * then read field by field through one Fields object that keeps the first refusal. Once something
 * is refused, the later readers do nothing, and the half-filled Description is dropped in favour
 * of the error. Reading and writing share the same tables of names, so a value is written under
 * the name it is read by.
 */
#include "classifier/description.hpp"

#include <cerrno>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "util/os_error.hpp"
#include "util/utf8.hpp"

namespace veldari::classifier {

namespace {

using Json = nlohmann::json;

// Far above any list of labels; a file beyond it is not a description.
constexpr std::uintmax_t MAX_DESCRIPTION_BYTES = std::uintmax_t{16} << 20;

// Each name as it stands in the file with its value. The order counts: refusals list the names in
// it, and name_of falls back to the first.
template <class E>
using Names = std::vector<std::pair<std::string_view, E>>;

const Names<ChannelOrder> CHANNEL_ORDERS = {{"RGB", ChannelOrder::rgb}, {"BGR", ChannelOrder::bgr}};
const Names<Layout> LAYOUTS = {{"NCHW", Layout::nchw}, {"NHWC", Layout::nhwc}};
const Names<OutputKind> OUTPUTS = {{"logits", OutputKind::logits},
                                   {"probabilities", OutputKind::probabilities}};
const Names<CropRule> CROP_RULES = {{"square", CropRule::square}, {"stretch", CropRule::stretch}};

// A value without a row comes out under the first name, so a new enum value needs its row in the
// table or it would be written as another one.
template <class E>
std::string_view name_of(const Names<E>& names, E value) {
  for (const auto& [name, v] : names) {
    if (v == value) return name;
  }
  return names.front().first;
}

// "\"a\" or \"b\"", "\"a\", \"b\" or \"c\"".
template <class E>
std::string choices(const Names<E>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
    text += "\"" + std::string(names[i].first) + "\"";
  }
  return text;
}

// A value as it stands in the file, for the refusal.
std::string shown(const Json& value) {
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  // Over 60 bytes, the first 57 and three dots are kept, 60 in all, so that a long list does not
  // swamp the message.
  return text.size() > 60 ? text.substr(0, 57) + "..." : text;
}

// Reads the fields of one object; the first refusal sticks, so each step can run without a
// check and the caller looks once.
class Fields {
 public:
  Fields(const std::string& source) : source_(source) {}

  bool failed() const { return failure_.has_value(); }
  // Call only when failed() is true; the optional is read without a check.
  util::Error error() const { return *failure_; }

  // `what` goes on from the quoted field name and has no full stop: "is missing" gives "scale" is
  // missing.
  void refuse(const std::string& field, const std::string& what) {
    if (!failure_) {
      failure_ = util::Error("The classifier description " + source_ + " is refused: \"" + field +
                             "\" " + what + ".");
    }
  }

  // The member `key` of `object` (named `field` in refusals), or null when absent and
  // refused when `required`.
  const Json* member(const Json& object, const char* key, const std::string& field, bool required) {
    auto it = object.find(key);
    if (it == object.end()) {
      if (required) refuse(field, "is missing");
      return nullptr;
    }
    // Points into `object`, so the document must outlive its use. A member that is there with the
    // value null is not absent: it comes back as a pointer to a JSON null, which the readers
    // refuse for its type.
    return &*it;
  }

  // Refuses the members of `object` not in `known` (a misspelt field is not silently left at
  // its default).
  void only(const Json& object, std::initializer_list<const char*> known,
            const std::string& prefix) {
    // Runs over all members, but only the first unknown one is reported. The prefix gives a nested
    // field its full name, such as "input.widht".
    for (auto it = object.begin(); it != object.end(); ++it) {
      bool listed = false;
      for (const char* k : known) listed = listed || it.key() == k;
      if (!listed) refuse(prefix + it.key(), "is not a field of the description");
    }
  }

  template <class E>
  void name(const Json* value, const std::string& field, const Names<E>& names, E& out) {
    // A null `value` is an absent member: `member` has already refused it if it was required, so
    // `out` simply keeps its default. The other readers do the same.
    if (!value || failed()) return;
    if (value->is_string()) {
      for (const auto& [n, v] : names) {
        // The match is exact, case included: "rgb" is refused where "RGB" is meant.
        if (n == value->get<std::string>()) {
          out = v;
          return;
        }
      }
    }
    refuse(field, "must be " + choices(names) + ", not " + shown(*value));
  }

  // A finite number; `positive` refuses zero and below.
  void number(const Json* value, const std::string& field, bool positive, double& out) {
    if (!value || failed()) return;
    // The type test comes first because get<double> throws on a value that is not a number, such
    // as a text.
    if (!value->is_number() || !std::isfinite(value->get<double>())) {
      refuse(field, "must be a number, not " + shown(*value));
    } else if (positive && value->get<double>() <= 0) {
      refuse(field, "must be greater than 0, not " + shown(*value));
    } else {
      out = value->get<double>();
    }
  }

  // Three finite numbers, one per channel.
  void triple(const Json* value, const std::string& field, bool positive,
              std::array<double, 3>& out) {
    if (!value || failed()) return;
    if (!value->is_array() || value->size() != 3) {
      refuse(field, "must be a list of three numbers (one per channel), not " + shown(*value));
      return;
    }
    for (std::size_t c = 0; c < 3; ++c) {
      // All three share the field's name in a refusal, and the text shows the value at fault.
      // After a bad one the remaining calls return at once.
      number(&(*value)[c], field, positive, out[c]);
    }
  }

  // A whole number within [low, high].
  void whole(const Json* value, const std::string& field, long long low, long long high, int& out) {
    if (!value || failed()) return;
    // 224.0 is refused as well, since JSON for the library makes it a floating-point number.
    // `high` must fit an int, as the accepted value is cast to one.
    if (!value->is_number_integer() || value->get<long long>() < low ||
        value->get<long long>() > high) {
      refuse(field, "must be a whole number from " + std::to_string(low) + " to " +
                        std::to_string(high) + ", not " + shown(*value));
      return;
    }
    out = static_cast<int>(value->get<long long>());
  }

 private:
  std::string source_;
  std::optional<util::Error> failure_;
};

// Keeps the labels in file order, because a label's place in the list is the index of its score in
// the model's output. An empty list, an empty text or a repeated label is refused.
void read_labels(Fields& f, const Json* value, std::vector<std::string>& labels) {
  if (!value || f.failed()) return;
  if (!value->is_array() || value->empty()) {
    f.refuse("labels", "must be a list of one label per output, not " + shown(*value));
    return;
  }
  std::set<std::string> seen;
  for (const Json& label : *value) {
    if (!label.is_string() || label.get<std::string>().empty()) {
      f.refuse("labels", "must hold texts that are not empty, not " + shown(label));
      return;
    }
    if (!seen.insert(label.get<std::string>()).second) {
      f.refuse("labels", "has " + shown(label) + " twice");
      return;
    }
    labels.push_back(label.get<std::string>());
  }
}

void read_input(Fields& f, const Json* value, std::optional<std::array<int, 2>>& input) {
  if (!value || f.failed()) return;
  if (!value->is_object()) {
    f.refuse("input", "must be an object with \"width\" and \"height\", not " + shown(*value));
    return;
  }
  f.only(*value, {"width", "height"}, "input.");
  // Filled apart from `input`, so that `input` is set with both sides or not at all.
  std::array<int, 2> size = {0, 0};
  f.whole(f.member(*value, "width", "input.width", true), "input.width", 1, MAX_INPUT_SIDE,
          size[0]);
  f.whole(f.member(*value, "height", "input.height", true), "input.height", 1, MAX_INPUT_SIDE,
          size[1]);
  if (!f.failed()) input = size;
}

void read_crop(Fields& f, const Json* value, Crop& crop) {
  if (!value || f.failed()) return;
  if (!value->is_object()) {
    f.refuse("crop", "must be an object with a \"rule\", not " + shown(*value));
    return;
  }
  f.only(*value, {"rule", "margin", "fill"}, "crop.");
  f.name(f.member(*value, "rule", "crop.rule", true), "crop.rule", CROP_RULES, crop.rule);
  const Json* margin = f.member(*value, "margin", "crop.margin", false);
  const Json* fill = f.member(*value, "fill", "crop.fill", false);
  // The rule must be known before the margin and the fill are judged, as they are allowed with one
  // rule only.
  if (f.failed()) return;
  if (crop.rule == CropRule::stretch) {
    // The stretched box is the box as it is: a margin or a fill would be silently unused.
    if (margin) f.refuse("crop.margin", "belongs to the \"square\" rule only");
    if (fill) f.refuse("crop.fill", "belongs to the \"square\" rule only");
    return;
  }
  f.number(margin, "crop.margin", false, crop.margin);
  // Without a margin in the file this tests the default, which has to lie within the range because
  // the refusal reads `*margin`. The message spells out the bounds, so a change of MAX_MARGIN must
  // change it too.
  if (!f.failed() && (crop.margin < 0 || crop.margin > MAX_MARGIN)) {
    f.refuse("crop.margin", "must be from 0 to 1, not " + shown(*margin));
  }
  if (!fill || f.failed()) return;
  if (!fill->is_array() || fill->size() != 3) {
    f.refuse("crop.fill",
             "must be a colour [red, green, blue] of whole numbers from 0 to 255, "
             "not " +
                 shown(*fill));
    return;
  }
  for (std::size_t c = 0; c < 3; ++c) {
    // Starts at 0 because `whole` leaves it alone on a refusal; the 0 then stored is dropped with
    // the rest of the refused description.
    int v = 0;
    f.whole(&(*fill)[c], "crop.fill", 0, 255, v);
    crop.fill[c] = static_cast<std::uint8_t>(v);
  }
}

}  // namespace

// Only the last extension is replaced: "birds.v2.onnx" gives "birds.v2.json".
std::filesystem::path description_path(const std::filesystem::path& model_path) {
  std::filesystem::path path = model_path;
  return path.replace_extension(".json");
}

util::Result<Description> parse_description(std::string_view text, const std::string& source) {
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::exception& e) {
    // nlohmann's text starts with its own tag: "[json.exception.parse_error.101] parse error..."
    std::string what = e.what();
    // Cuts the tag off up to and including "] ". A text without such a tag stays whole.
    if (auto end = what.find("] "); what.starts_with("[json.") && end != std::string::npos) {
      what.erase(0, end + 2);
    }
    return util::fail("The classifier description " + source + " is not JSON: " + what + ".");
  }
  // Must come before the fields are read: asking for the keys of an array or a plain value throws.
  if (!doc.is_object()) {
    return util::fail("The classifier description " + source +
                      " is refused: it must be a JSON object of fields.");
  }
  Fields f(source);
  Description d;
  // Done before the required fields are looked up, so that a misspelt name is reported itself:
  // with "lables" the refusal names "lables" and does not say that "labels" is missing.
  f.only(doc,
         {"labels", "input", "channel_order", "scale", "mean", "std", "layout", "output", "crop"},
         "");
  read_labels(f, f.member(doc, "labels", "labels", true), d.labels);
  read_input(f, f.member(doc, "input", "input", false), d.input);
  f.name(f.member(doc, "channel_order", "channel_order", true), "channel_order", CHANNEL_ORDERS,
         d.channel_order);
  f.number(f.member(doc, "scale", "scale", true), "scale", true, d.scale);
  f.triple(f.member(doc, "mean", "mean", true), "mean", false, d.mean);
  f.triple(f.member(doc, "std", "std", true), "std", true, d.std_dev);
  f.name(f.member(doc, "layout", "layout", true), "layout", LAYOUTS, d.layout);
  f.name(f.member(doc, "output", "output", true), "output", OUTPUTS, d.output);
  read_crop(f, f.member(doc, "crop", "crop", true), d.crop);
  if (f.failed()) return std::unexpected(f.error());
  return d;
}

util::Result<Description> read_description(const std::filesystem::path& path) {
  std::error_code ec;
  // Looks at the size before anything is read into memory. If the size cannot be had, the opening
  // below decides. The limit is written out in the message, so the two must change together.
  if (const auto size = std::filesystem::file_size(path, ec); !ec && size > MAX_DESCRIPTION_BYTES) {
    return util::fail("The classifier description " + util::to_valid_utf8(path.native()) +
                      " is refused: it is larger than 16 MiB.");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::fail(util::os_error("Cannot read the classifier description", path, errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    return util::fail(util::os_error("Cannot read the classifier description", path, errno));
  }
  return parse_description(text.str(), util::to_valid_utf8(path.native()));
}

// The ordered JSON keeps the fields in the order they are set here, where the plain type would
// sort them by name.
void to_json(nlohmann::ordered_json& j, const Description& d) {
  j = nlohmann::ordered_json::object();
  j["labels"] = d.labels;
  // Left out when unset, since a null would be refused when read again.
  if (d.input) j["input"] = {{"width", (*d.input)[0]}, {"height", (*d.input)[1]}};
  j["channel_order"] = name_of(CHANNEL_ORDERS, d.channel_order);
  j["scale"] = d.scale;
  j["mean"] = d.mean;
  j["std"] = d.std_dev;
  j["layout"] = name_of(LAYOUTS, d.layout);
  j["output"] = name_of(OUTPUTS, d.output);
  nlohmann::ordered_json crop = {{"rule", name_of(CROP_RULES, d.crop.rule)}};
  // A stretched crop is written with its rule alone, because read_crop refuses a margin or a fill
  // beside it.
  if (d.crop.rule == CropRule::square) {
    crop["margin"] = d.crop.margin;
    crop["fill"] = d.crop.fill;
  }
  j["crop"] = std::move(crop);
}

}  // namespace veldari::classifier
