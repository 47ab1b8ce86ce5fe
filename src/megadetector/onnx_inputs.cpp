/*
 * Walks the protobuf encoding of a model file and collects the names and shapes of its graph
 * inputs without loading the weights. fields() loops over one message and hands each field to a
 * callback, which either reads the value or returns false to have it skipped; nested messages are
 * nested calls of fields(). All readers share one stream position through Source and differ only
 * in their end offset, so an inner message must be read to its end before the outer loop goes on.
 */
#include "megadetector/onnx_inputs.hpp"

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>

namespace veldari::megadetector {

namespace {

// Field numbers of onnx.proto3 that lead to the inputs.
constexpr std::uint64_t MODEL_GRAPH = 7;
constexpr std::uint64_t GRAPH_INITIALIZER = 5;
constexpr std::uint64_t GRAPH_INPUT = 11;
constexpr std::uint64_t TENSOR_NAME = 8;
constexpr std::uint64_t VALUE_INFO_NAME = 1;
constexpr std::uint64_t VALUE_INFO_TYPE = 2;
constexpr std::uint64_t TYPE_TENSOR = 1;
constexpr std::uint64_t TENSOR_TYPE_SHAPE = 2;
constexpr std::uint64_t SHAPE_DIM = 1;
constexpr std::uint64_t DIM_VALUE = 1;

constexpr int VARINT = 0, FIXED64 = 1, LENGTH = 2, FIXED32 = 5;

// The file being decoded. The first malformed field sticks: every later read is a no-op that
// gives 0 or an empty text, so the decoders run to their end without a jump and the caller
// checks `malformed` once.
struct Source {
  std::ifstream& in;
  bool malformed = false;
};

// Reads protobuf fields between two offsets of the file.
class Reader {
 public:
  Reader(Source& source, std::uint64_t end) : src_(source), end_(end) {}

  bool failed() const { return src_.malformed; }
  bool at_end() { return failed() || position() >= end_; }
  std::uint64_t position() { return static_cast<std::uint64_t>(src_.in.tellg()); }

  // Seven bits per byte, lowest group first, with the high bit set on all but the last byte: AC 02
  // is 44 + (2 << 7) = 300. Running past `end_` or past ten bytes marks the file malformed.
  std::uint64_t varint() {
    if (failed()) return 0;
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      const int c = src_.in.get();
      if (c == EOF || position() > end_) return fail();
      value |= static_cast<std::uint64_t>(c & 0x7f) << shift;
      if ((c & 0x80) == 0) return value;
    }
    return fail();
  }

  // The next field's number and wire type.
  std::pair<std::uint64_t, int> tag() {
    // The low three bits are the wire type and the rest the field number: 3A is 58, so field 7 of
    // type LENGTH. Field number 0 does not exist in protobuf.
    const std::uint64_t t = varint();
    if (t >> 3 == 0) fail();
    return {t >> 3, static_cast<int>(t & 7)};
  }

  // The end offset of a length-delimited field whose tag was just read.
  std::uint64_t length_end() {
    const std::uint64_t length = varint();
    if (failed()) return end_;
    const std::uint64_t here = position();
    // Compared with the room that is left, because `here + length` could wrap around for a huge
    // length.
    if (length > end_ - here) {
      fail();
      return end_;
    }
    return here + length;
  }

  std::string string(std::uint64_t end) {
    if (failed()) return {};
    std::string s(end - position(), '\0');
    if (!src_.in.read(s.data(), static_cast<std::streamsize>(s.size()))) fail();
    return s;
  }

  void seek(std::uint64_t offset) {
    if (failed()) return;
    src_.in.seekg(static_cast<std::streamoff>(offset));
    if (!src_.in) fail();
  }

  void skip(int wire_type) {
    switch (wire_type) {
      case VARINT:
        varint();
        break;
      case FIXED64:
        seek(position() + 8);
        break;
      case FIXED32:
        seek(position() + 4);
        break;
      case LENGTH:
        seek(length_end());
        break;
      default:
        fail();  // groups do not occur in ONNX
    }
    // Seeking beyond the end of a file does not fail by itself, so a skipped value that overruns
    // its message is caught here.
    if (!failed() && position() > end_) fail();
  }

  std::uint64_t fail() {
    src_.malformed = true;
    return 0;
  }

 private:
  Source& src_;
  std::uint64_t end_;
};

// Calls `on_field(number, wire_type)` for each field up to `end`; the callback reads the field's
// value or returns false to have it skipped.
template <class F>
void fields(Source& in, std::uint64_t end, F on_field) {
  Reader r(in, end);
  while (!r.at_end()) {
    const auto [number, type] = r.tag();
    if (r.failed()) return;
    // The callback may have moved the stream before it returned false, so skipping starts again
    // from the byte after the tag.
    const std::uint64_t before = r.position();
    if (!on_field(r, number, type)) {
      r.seek(before);
      r.skip(type);
    }
  }
  // The last field has to end exactly where its message does; a field that ran over would leave
  // the outer reader out of step.
  if (!r.failed() && r.position() != end) r.fail();
}

std::vector<std::int64_t> read_shape(Source& in, std::uint64_t end) {
  std::vector<std::int64_t> dims;
  fields(in, end, [&](Reader& r, std::uint64_t n, int type) {
    if (n != SHAPE_DIM || type != LENGTH) return false;
    // Stays -1 unless the dimension holds a number, so a named or empty dimension still takes its
    // place in `dims` and the rank is right.
    std::int64_t value = -1;
    fields(in, r.length_end(), [&](Reader& d, std::uint64_t m, int t) {
      if (m != DIM_VALUE || t != VARINT) return false;
      value = static_cast<std::int64_t>(d.varint());
      return true;
    });
    dims.push_back(value);
    return true;
  });
  return dims;
}

OnnxInput read_value_info(Source& in, std::uint64_t end) {
  OnnxInput input;
  fields(in, end, [&](Reader& r, std::uint64_t n, int type) {
    if (type != LENGTH) return false;
    if (n == VALUE_INFO_NAME) {
      input.name = r.string(r.length_end());
      return true;
    }
    if (n != VALUE_INFO_TYPE) return false;
    fields(in, r.length_end(), [&](Reader& t, std::uint64_t m, int ty) {
      if (m != TYPE_TENSOR || ty != LENGTH) return false;
      fields(in, t.length_end(), [&](Reader& s, std::uint64_t k, int tk) {
        if (k != TENSOR_TYPE_SHAPE || tk != LENGTH) return false;
        input.dims = read_shape(in, s.length_end());
        return true;
      });
      return true;
    });
    return true;
  });
  return input;
}

}  // namespace

util::Result<std::vector<OnnxInput>> read_onnx_inputs(const std::filesystem::path& file) {
  std::ifstream stream(file, std::ios::binary);
  if (!stream) return util::fail("cannot be read");
  stream.seekg(0, std::ios::end);
  const auto size = static_cast<std::uint64_t>(stream.tellg());
  stream.seekg(0);
  Source in{stream};
  std::vector<OnnxInput> inputs;
  std::set<std::string> initializers;
  bool graph = false;
  fields(in, size, [&](Reader& r, std::uint64_t n, int type) {
    if (n != MODEL_GRAPH || type != LENGTH) return false;
    graph = true;
    fields(in, r.length_end(), [&](Reader& g, std::uint64_t m, int t) {
      // The graph's inputs, initializers and nodes are all length-delimited, so another wire type
      // here is of no interest and is skipped.
      if (t != LENGTH) return false;
      if (m == GRAPH_INPUT) {
        inputs.push_back(read_value_info(in, g.length_end()));
        return true;
      }
      if (m != GRAPH_INITIALIZER) return false;
      const std::uint64_t end = g.length_end();
      fields(in, end, [&](Reader& i, std::uint64_t k, int tk) {
        if (k != TENSOR_NAME || tk != LENGTH) return false;
        initializers.insert(i.string(i.length_end()));
        return true;
      });
      return true;
    });
    return true;
  });
  if (in.malformed) return util::fail("is not an ONNX model");
  if (!graph) return util::fail("is not an ONNX model (it holds no network)");
  // Some files list their weights as graph inputs too. They are removed after the whole graph is
  // read, as protobuf does not promise which of the two fields comes first.
  std::erase_if(inputs, [&](const OnnxInput& i) { return initializers.contains(i.name); });
  return inputs;
}

}  // namespace veldari::megadetector
