/*
 * Turns an ONNX graph into steps, oneDNN primitives or plain row-major functions, that a pass runs
 * in order over one arena. load() parses the file and gives the graph to Builder, which reads the
 * constants, adds the input, translates node after node and, in finish(), places the buffers and
 * binds their memory to the primitives. Until then tensors refer to buffers by index, so buffers
 * can still be shared or given up. forward() copies the blob in, runs the steps and returns a view
 * of the arena, so calls on one network must not overlap.
 */
#include "onednn_yolov5/network.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include <dnnl.hpp>

#include "onednn_yolov5/buffer_plan.hpp"
#include "onednn_yolov5/onnx_read.hpp"
#include "onednn_yolov5/plain_ops.hpp"
#include "opencv_yolov5/cv_error.hpp"

namespace veldari::onednn_yolov5 {
namespace {

using tag = dnnl::memory::format_tag;
using dt = dnnl::memory::data_type;
// The size of a 512-bit vector in bytes. finish() passes it to plan_buffers(), so each buffer
// starts on such a boundary within the arena, which is itself aligned to it.
constexpr std::size_t ALIGNMENT = 64;

// Memory from std::aligned_alloc has to go back through std::free; the default deleter of
// unique_ptr would use delete.
struct AlignedFree {
  void operator()(void* p) const { std::free(p); }
};
using AlignedBytes = std::unique_ptr<std::byte, AlignedFree>;

// std::aligned_alloc wants a size that is a multiple of the alignment, so 100 bytes become 128,
// and 0 becomes 64 so that an empty request still yields a block. The result is null when there is
// no memory, which the caller has to check.
AlignedBytes aligned_bytes(std::size_t n) {
  const std::size_t size =
      std::max<std::size_t>((n + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT, ALIGNMENT);
  return AlignedBytes(static_cast<std::byte*>(std::aligned_alloc(ALIGNMENT, size)));
}

std::string shape_text(const Shape& shape) {
  std::string s;
  for (const auto d : shape) s += (s.empty() ? "" : "x") + std::to_string(d);
  return s.empty() ? "a scalar" : s;
}

dnnl::memory::dims dims_of(const Shape& shape) { return {shape.begin(), shape.end()}; }

// A tensor of the pass: a 4-D activation in a oneDNN layout (`md`), a row-major tensor of the
// head, or a constant.
struct Tensor {
  std::string name;
  Shape shape;
  // Marks the 4-D activations that primitives take directly. The network's input is marked too
  // although its `md` is plain nchw, so code that depends on the channel blocks, as concat() does,
  // has to compare `md` as well.
  bool blocked = false;
  dnnl::memory::desc md;  // set for every tensor a primitive reads or writes
  bool constant = false;
  std::vector<float> data;         // a constant's values, or
  // Points into the parsed model, so it is valid only while load() runs; load() copies or drops
  // the values and sets it to null.
  const float* view = nullptr;     // a weight's values where the model file holds them
  std::vector<std::int64_t> ints;  // an integer constant's values
  bool integer = false;
  // An index into Impl::buffer_bytes, not an address. Several tensors may name one buffer, as the
  // parts of a Concat and the result of a Reshape do, each with its own byte offset. It stays -1
  // for constants.
  int buffer = -1;
  std::size_t offset = 0;
  int def = -1;            // the step that writes it (-1: before the pass)
  // For a constant, -1 means that it was needed only while building, if at all; load() then frees
  // its values.
  int last = -1;           // the last step that reads it
  bool in_concat = false;  // lives in a Concat's buffer already
  bool is_concat = false;

  const float* values() const { return view != nullptr ? view : data.data(); }
};

// Either `primitive` is set and runs with `args`, or `plain` is called. Tensors are named by index
// in `tensor_args` because their addresses are known only after finish() has planned the arena.
struct Step {
  std::string layer;
  std::string impl;
  std::optional<dnnl::primitive> primitive;
  std::vector<std::pair<int, int>> tensor_args;  // oneDNN argument, tensor
  std::unordered_map<int, dnnl::memory> args;    // with the weights; completed after planning
  std::function<void()> plain;
};

}  // namespace

// What the pass needs once the Builder and the model file are gone. Plain steps hold a raw pointer
// to it, so it must keep its address: it lives on the heap, and only the unique_ptr to it is
// moved.
struct Network::Impl {
  dnnl::engine engine{dnnl::engine::kind::cpu, 0};
  dnnl::stream stream{engine};
  cv::Size input_size;
  int threads = 1;
  std::uint64_t macs = 0;
  std::size_t weight_bytes = 0;
  std::vector<Tensor> tensors;
  std::vector<std::size_t> buffer_bytes;
  std::vector<Step> steps;
  int input = -1;
  int output = -1;
  AlignedBytes arena;
  std::size_t arena_bytes = 0;
  std::vector<std::size_t> buffer_offsets;
  // One work area for all primitives. They run one after another, so it is as large as the largest
  // single request, not as their sum.
  AlignedBytes scratchpad;
  std::size_t scratchpad_bytes = 0;

  // For a tensor of the pass the address is the arena's start plus the buffer's place plus the
  // offset within the buffer, so it exists only after finish(). A constant loses its const only to
  // share the return type; steps read constants and do not write them.
  float* ptr(int t) {
    Tensor& x = tensors[static_cast<std::size_t>(t)];
    if (x.constant) return const_cast<float*>(x.values());
    return reinterpret_cast<float*>(arena.get() +
                                    buffer_offsets[static_cast<std::size_t>(x.buffer)] + x.offset);
  }
};

namespace {

// Builds the steps of a graph, node by node, in the file's (topological) order.
class Builder {
 public:
  // Holds references only, so the graph has to outlive build(), and the weights viewed in it have
  // to stay until load() has dealt with them.
  Builder(Network::Impl& net, const onnx::GraphProto& graph) : net_(net), graph_(graph) {}

  std::optional<util::Error> build();

 private:
  using Outcome = std::optional<util::Error>;

  Outcome read_constants(const onnx::GraphProto& graph);
  Outcome add_input();
  Outcome node(int index);
  Outcome conv(int index);
  Outcome max_pool(const onnx::NodeProto& n);
  Outcome resize(const onnx::NodeProto& n);
  Outcome concat(const onnx::NodeProto& n);
  Outcome sigmoid(int index);
  Outcome binary(const onnx::NodeProto& n);
  Outcome reshape(const onnx::NodeProto& n);
  Outcome transpose(const onnx::NodeProto& n);
  Outcome pow(const onnx::NodeProto& n);
  Outcome slice(const onnx::NodeProto& n);
  Outcome split(const onnx::NodeProto& n);
  Outcome constant_node(const onnx::NodeProto& n);
  Outcome plain_concat(const onnx::NodeProto& n, std::int64_t axis);
  Outcome finish();
  // A step of the head: `fn` fills the output from the inputs' values. On constants only it
  // runs once, here, and its output is a constant too.
  using PlainFn = std::function<void(const std::vector<const float*>&, float*)>;
  void plain_step(const onnx::NodeProto& n, const std::string& output,
                  const std::vector<int>& inputs, const Shape& shape, PlainFn fn);

  // The tensor named `name` as read by node `n`, or a refusal when no earlier node makes it.
  util::Result<int> input(const onnx::NodeProto& n, int i);
  // The same tensor in row-major order: constants and head tensors as they are, activations
  // through a reorder step (made once per tensor).
  util::Result<int> plain_input(const onnx::NodeProto& n, int i);
  // For values that must be known while building. The pointer leads into net_.tensors and is dead
  // once a tensor is added, so callers finish with it, or copy what they need, before they create
  // their output.
  util::Result<const Tensor*> constant_input(const onnx::NodeProto& n, int i);
  Tensor& at(int t) { return net_.tensors[static_cast<std::size_t>(t)]; }

  int add_tensor(Tensor t);
  void add_constant(const std::string& name, ConstantTensor c);
  int new_buffer(std::size_t bytes);
  int activation(const std::string& name, const Shape& shape);
  int plain_tensor(const std::string& name, const Shape& shape);
  int add_step(Step step, const std::vector<int>& reads, const std::vector<int>& writes);
  Outcome check_impl(const onnx::NodeProto& n, const dnnl::primitive_desc_base& pd);
  dnnl::primitive_attr attributes() const;
  dnnl::memory::desc block_md(const Shape& shape) const {
    return dnnl::memory::desc(dims_of(shape), dt::f32, block_tag_);
  }
  bool graph_output(const std::string& name) const { return outputs_.contains(name); }
  // Lists a node once per mention: x * x puts the same node in twice. The size therefore counts
  // reads, which is what conv() and sigmoid() need to know before they fold a reader away.
  const std::vector<int>& consumers(const std::string& name) {
    static const std::vector<int> none;
    const auto it = consumers_.find(name);
    return it == consumers_.end() ? none : it->second;
  }

  Network::Impl& net_;
  const onnx::GraphProto& graph_;
  // Tensor ids by name. When nodes are folded into one step, only the name of the last folded
  // output is entered, since nothing else reads the ones in between.
  std::unordered_map<std::string, int> names_;
  // From an activation to its row-major copy, so that several nodes reading the same activation
  // share one reorder step.
  std::unordered_map<int, int> plain_of_;
  std::unordered_map<std::string, std::vector<int>> consumers_;
  std::set<std::string> outputs_;
  // Nodes whose work an earlier step has taken over; the loop in build() passes over them.
  std::vector<bool> absorbed_;
  tag block_tag_ = tag::nChw16c;
  // Channels per block. It has to agree with `block_tag_`, so build() sets the two together.
  std::int64_t block_ = 16;
};

// push_back may move all tensors, so references from at() and pointers from constant_input() do
// not survive this call, while ids do. If the name is already taken, later nodes see the new
// tensor.
int Builder::add_tensor(Tensor t) {
  net_.tensors.push_back(std::move(t));
  const int id = static_cast<int>(net_.tensors.size()) - 1;
  names_[net_.tensors.back().name] = id;
  return id;
}

void Builder::add_constant(const std::string& name, ConstantTensor c) {
  Tensor t;
  t.name = name;
  t.shape = std::move(c.dims);
  t.constant = true;
  t.data = std::move(c.floats);
  t.ints = std::move(c.ints);
  t.integer = c.integer;
  add_tensor(std::move(t));
}

// Records a size and reserves nothing. Places are given out in finish(), when all lives are known,
// and a buffer that no tensor names by then takes no room.
int Builder::new_buffer(std::size_t bytes) {
  net_.buffer_bytes.push_back(bytes);
  return static_cast<int>(net_.buffer_bytes.size()) - 1;
}

int Builder::activation(const std::string& name, const Shape& shape) {
  Tensor t;
  t.name = name;
  t.shape = shape;
  t.blocked = true;
  t.md = block_md(shape);
  // The size is taken from the layout and not from the shape, because blocked layouts pad the
  // channels: 255 channels take the room of 256.
  t.buffer = new_buffer(t.md.get_size());
  return add_tensor(std::move(t));
}

int Builder::plain_tensor(const std::string& name, const Shape& shape) {
  Tensor t;
  t.name = name;
  t.shape = shape;
  // Row-major strides, so that a reorder can write into it (a scalar as one element).
  const Shape dims = shape.empty() ? Shape{1} : shape;
  dnnl::memory::dims strides(dims.size(), 1);
  // Filled from the last axis backwards, each stride being the next one times the next size: 1x3x8
  // gives 24, 8, 1.
  for (std::size_t d = dims.size(); d-- > 1;) strides[d - 1] = strides[d] * dims[d];
  t.md = dnnl::memory::desc(dims_of(dims), dt::f32, strides);
  t.buffer = new_buffer(static_cast<std::size_t>(element_count(shape)) * sizeof(float));
  return add_tensor(std::move(t));
}

// Records in the tensors which step writes and which steps read them, and finish() derives the
// lives of the buffers from that. A tensor that a step uses but that is missing from `reads` or
// `writes` could have its bytes handed to another buffer. A step's number is its position in the
// list, which is also the order of the pass.
int Builder::add_step(Step step, const std::vector<int>& reads, const std::vector<int>& writes) {
  net_.steps.push_back(std::move(step));
  const int s = static_cast<int>(net_.steps.size()) - 1;
  for (const int t : reads) at(t).last = std::max(at(t).last, s);
  for (const int t : writes) at(t).def = s;
  return s;
}

dnnl::primitive_attr Builder::attributes() const {
  dnnl::primitive_attr attr;
  // In user mode a primitive reports how much scratch memory it needs instead of allocating it.
  // Each primitive built with these attributes therefore has to go through check_impl(), and
  // finish() has to give it the shared scratchpad.
  attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  return attr;
}

Builder::Outcome Builder::check_impl(const onnx::NodeProto& n,
                                     const dnnl::primitive_desc_base& pd) {
  const std::string impl = pd.impl_info_str();
  // Looks for the text anywhere in the implementation name, as in ref:any. One such node is enough
  // to refuse the whole model, and load_detector() then falls back to OpenCV.
  if (impl.find("ref") != std::string::npos) {
    return util::Error("node '" + node_label(n) + "' would run on oneDNN's reference kernel (" +
                       impl + "), which is too slow to use");
  }
  // Keeps the largest request so far, which finish() allocates once. This is why the check must
  // not be left out even for a primitive whose kernel is known to be fast.
  net_.scratchpad_bytes = std::max(net_.scratchpad_bytes, pd.scratchpad_desc().get_size());
  return std::nullopt;
}

util::Result<int> Builder::input(const onnx::NodeProto& n, int i) {
  // ONNX marks an optional input that is left out with an empty name, so an empty name counts as
  // missing, just like an index past the end.
  if (i >= n.input_size() || n.input(i).empty()) {
    return std::unexpected(refusal(n, "lacks its input " + std::to_string(i + 1)));
  }
  // Names are entered as the nodes are built, so the lookup also enforces the topological order: a
  // node that comes before the maker of its input is refused.
  const auto it = names_.find(n.input(i));
  if (it == names_.end()) {
    return std::unexpected(refusal(n, "reads '" + n.input(i) + "', which no earlier node makes"));
  }
  return it->second;
}

util::Result<const Tensor*> Builder::constant_input(const onnx::NodeProto& n, int i) {
  auto t = input(n, i);
  if (!t) return std::unexpected(t.error());
  if (!at(*t).constant) {
    return std::unexpected(refusal(n, "takes its input '" + n.input(i) + "' from the pass"));
  }
  return &at(*t);
}

util::Result<int> Builder::plain_input(const onnx::NodeProto& n, int i) {
  auto t = input(n, i);
  if (!t) return t;
  // What is not blocked is row-major already. Integer constants are turned away here because the
  // plain functions work on floats.
  if (!at(*t).blocked) {
    if (at(*t).integer) {
      return std::unexpected(refusal(n, "reads the integer tensor '" + n.input(i) + "'"));
    }
    return t;
  }
  if (const auto it = plain_of_.find(*t); it != plain_of_.end()) return it->second;
  const int p = plain_tensor(at(*t).name + " (row-major)", at(*t).shape);
  // The copy is a step of its own. It lands ahead of the reading node's step, since that node
  // calls plain_input() before it adds its own.
  dnnl::reorder::primitive_desc pd(net_.engine, at(*t).md, net_.engine, at(p).md, attributes());
  if (auto bad = check_impl(n, pd)) return std::unexpected(*bad);
  Step step{node_label(n) + " (reorder)", pd.impl_info_str(), dnnl::reorder(pd), {}, {}, {}};
  step.tensor_args = {{DNNL_ARG_SRC, *t}, {DNNL_ARG_DST, p}};
  add_step(std::move(step), {*t}, {p});
  plain_of_[*t] = p;
  return p;
}

void Builder::plain_step(const onnx::NodeProto& n, const std::string& output,
                         const std::vector<int>& inputs, const Shape& shape, PlainFn fn) {
  bool constant = true;
  // Arithmetic on constants alone, such as that on anchor sizes, is done once while building and
  // costs nothing in the pass.
  for (const int t : inputs) constant = constant && at(t).constant;
  if (constant) {
    Tensor c;
    c.name = output;
    c.shape = shape;
    c.constant = true;
    c.data.resize(static_cast<std::size_t>(element_count(shape)));
    std::vector<const float*> in;
    // These pointers lead into net_.tensors and are used up by `fn` before add_tensor() can move
    // the tensors.
    for (const int t : inputs) in.push_back(at(t).values());
    fn(in, c.data.data());
    add_tensor(std::move(c));
    return;
  }
  const int y = plain_tensor(output, shape);
  Step step{node_label(n), "plain", std::nullopt, {}, {}, {}};
  Network::Impl* net = &net_;
  // Captures ids and looks up the addresses on each pass, because the arena does not exist yet and
  // load() may still move a constant's values out of the model file. It holds the Impl rather than
  // the Builder, which is gone by the time the pass runs.
  step.plain = [net, inputs, y, fn = std::move(fn)] {
    std::vector<const float*> in;
    in.reserve(inputs.size());
    for (const int t : inputs) in.push_back(net->ptr(t));
    fn(in, net->ptr(y));
  };
  add_step(std::move(step), inputs, {y});
}

Builder::Outcome Builder::read_constants(const onnx::GraphProto& graph) {
  for (const auto& init : graph.initializer()) {
    // A float tensor stored raw is used where it lies (the weights: no second copy at load).
    std::int64_t count = 1;
    for (const auto d : init.dims()) count *= d;
    // The view is taken only when the raw bytes are exactly the floats the shape calls for:
    // 64x3x6x6 is 6912 values, so 27648 bytes. ONNX stores raw data in little-endian order, which
    // is also that of the x86 processors this engine needs.
    if (init.data_type() == onnx::TensorProto::FLOAT && init.external_data_size() == 0 &&
        count > 0 && init.raw_data().size() == static_cast<std::size_t>(count) * sizeof(float)) {
      Tensor t;
      t.name = init.name();
      t.shape.assign(init.dims().begin(), init.dims().end());
      t.constant = true;
      t.view = reinterpret_cast<const float*>(init.raw_data().data());
      add_tensor(std::move(t));
      continue;
    }
    // Everything else, such as integers or floats in typed fields, is decoded into vectors that
    // the tensor owns.
    auto c = read_constant(init);
    if (!c) {
      return util::Error("the model's " + c.error().message +
                         ", which the oneDNN engine does not run");
    }
    add_constant(init.name(), std::move(*c));
  }
  return std::nullopt;
}

Builder::Outcome Builder::add_input() {
  std::vector<const onnx::ValueInfoProto*> inputs;
  for (const auto& in : graph_.input()) {
    // Some files list their weights among the graph inputs. Those names are known from
    // read_constants(), which therefore has to run before this.
    if (!names_.contains(in.name())) inputs.push_back(&in);
  }
  if (inputs.size() != 1) {
    return util::Error("the model has " + std::to_string(inputs.size()) +
                       " inputs; the oneDNN engine runs models with one");
  }
  const auto& in = *inputs.front();
  const Shape shape{1, 3, net_.input_size.height, net_.input_size.width};
  const auto& type = in.type().tensor_type();
  if (type.elem_type() != onnx::TensorProto::FLOAT) {
    return util::Error("the model's input '" + in.name() +
                       "' is not of float type, which the oneDNN engine does not run");
  }
  if (type.has_shape()) {
    const auto& dims = type.shape().dim();
    bool same = dims.size() == 4;
    for (int d = 0; same && d < 4; ++d) {
      // A dimension without a number fits any size, so a model with a dynamic height and width is
      // built for `input_size`. One with fixed sizes has to match exactly.
      same = !dims[d].has_dim_value() || dims[d].dim_value() == shape[static_cast<std::size_t>(d)];
    }
    if (!same) {
      Shape declared;
      // Unnumbered dimensions are written as -1 in the message, next to the shape the detector
      // feeds.
      for (const auto& d : dims) declared.push_back(d.has_dim_value() ? d.dim_value() : -1);
      return util::Error("the model's input '" + in.name() + "' is " + shape_text(declared) +
                         ", not the " + shape_text(shape) + " the detector feeds");
    }
  }
  Tensor t;
  t.name = in.name();
  t.shape = shape;
  t.blocked = true;
  // The blob comes in as nchw, and the input keeps that layout so that forward() can copy the
  // bytes as they are. No step writes this tensor, so its `def` stays -1 and its life begins
  // before step 0.
  t.md = dnnl::memory::desc(dims_of(shape), dt::f32, tag::nchw);
  t.buffer = new_buffer(t.md.get_size());
  net_.input = add_tensor(std::move(t));
  return std::nullopt;
}

// The order is part of the design. Constants come before the input, which is told apart by them;
// outputs_ and consumers_ are complete before the first node, because conv() and sigmoid() look
// ahead; the block size is set before any activation is laid out. An error can leave the Impl half
// built, and load() then throws it away.
std::optional<util::Error> Builder::build() {
  if (auto bad = read_constants(graph_)) return bad;
  if (graph_.output_size() != 1) {
    return util::Error("the model has " + std::to_string(graph_.output_size()) +
                       " outputs; the oneDNN engine runs models with one");
  }
  outputs_.insert(graph_.output(0).name());
  for (int i = 0; i < graph_.node_size(); ++i) {
    for (const auto& name : graph_.node(i).input()) consumers_[name].push_back(i);
  }
  // Activations in channel blocks of the processor's vector width (oneDNN's blocked layouts
  // nChw16c / nChw8c), so that a Concat's parts are dense slices of its buffer. Left to itself
  // (format any) oneDNN 2.6 picks channels-last for its brgemm kernels, whose channel slices are
  // strided.
  // (The ISA values are bit sets, each holding the bits of those it extends.)
  const auto isa = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
  const auto has = [isa](dnnl::cpu_isa x) {
    return (isa & static_cast<unsigned>(x)) == static_cast<unsigned>(x);
  };
  // Tried first, because a processor with AVX-512 has the AVX2 bits as well. Sixteen floats fill a
  // 512-bit vector and eight a 256-bit one.
  if (has(dnnl::cpu_isa::avx512_core)) {
    block_tag_ = tag::nChw16c, block_ = 16;
  } else if (has(dnnl::cpu_isa::avx2)) {
    block_tag_ = tag::nChw8c, block_ = 8;
  } else {
    return util::Error("this processor has no AVX2, which the oneDNN engine does not run on");
  }
  if (auto bad = add_input()) return bad;
  absorbed_.assign(static_cast<std::size_t>(graph_.node_size()), false);
  for (int i = 0; i < graph_.node_size(); ++i) {
    if (absorbed_[static_cast<std::size_t>(i)]) continue;
    try {
      // oneDNN throws when it has no primitive for a description. Catching it here, node by node,
      // lets the message name the node.
      if (auto bad = node(i)) return bad;
    } catch (const dnnl::error& e) {
      return util::Error("node '" + node_label(graph_.node(i)) + "' has no oneDNN primitive (" +
                         e.what() + "), which the oneDNN engine does not run");
    }
  }
  return finish();
}

Builder::Outcome Builder::node(int index) {
  const auto& n = graph_.node(index);
  const std::string& op = n.op_type();
  // An empty domain and ai.onnx both mean the standard operators. In another domain the same type
  // name may stand for a different computation.
  if (!n.domain().empty() && n.domain() != "ai.onnx") {
    return refusal(n, "is of the domain '" + n.domain() + "'");
  }
  if (op == "Conv") return conv(index);
  if (op == "MaxPool") return max_pool(n);
  if (op == "Resize") return resize(n);
  if (op == "Concat") return concat(n);
  if (op == "Sigmoid") return sigmoid(index);
  if (op == "Mul" || op == "Add" || op == "Sub" || op == "Div") return binary(n);
  if (op == "Reshape") return reshape(n);
  if (op == "Transpose") return transpose(n);
  if (op == "Pow") return pow(n);
  if (op == "Slice") return slice(n);
  if (op == "Split") return split(n);
  if (op == "Constant") return constant_node(n);
  // A type that is not listed refuses the whole model, so a network is never run in part.
  return refusal(n, "is of type " + op);
}

// Makes one step out of a convolution and, where the graph allows, the swish and the residual Add
// after it. It checks the attributes, looks ahead for nodes to fold, creates the primitive with
// its own copy of the weights, and last registers the output under the name of the last folded
// node. `w` and `bias` point into net_.tensors, so activation() has to stay below their last use.
Builder::Outcome Builder::conv(int index) {
  const auto& n = graph_.node(index);
  if (auto bad = unknown_attribute(
          n, {"kernel_shape", "strides", "pads", "dilations", "group", "auto_pad"})) {
    return bad;
  }
  if (const auto g = int_value(n, "group"); g && *g != 1) {
    return refusal(n, "has group " + std::to_string(*g));
  }
  if (const auto d = int_list(n, "dilations")) {
    for (const auto v : *d) {
      if (v != 1) return refusal(n, "has dilations " + std::to_string(v));
    }
  }
  if (const auto p = string_value(n, "auto_pad"); p && *p != "NOTSET") {
    return refusal(n, "has auto_pad " + *p);
  }
  auto x = input(n, 0);
  if (!x) return x.error();
  if (!at(*x).blocked) return refusal(n, "convolves a tensor of shape " + shape_text(at(*x).shape));
  auto w = constant_input(n, 1);
  if (!w) return w.error();
  const Shape src = at(*x).shape;
  const Shape wd = (*w)->shape;
  // ONNX weights are outputs x inputs x height x width. As groups are refused above, the second
  // size has to equal the channels of the source.
  if (wd.size() != 4 || wd[1] != src[1] || (*w)->integer) {
    return refusal(n, "has weights of shape " + shape_text(wd) + " for " + std::to_string(src[1]) +
                          " input channels");
  }
  if (const auto k = int_list(n, "kernel_shape"); k && *k != Shape{wd[2], wd[3]}) {
    return refusal(n, "has a kernel_shape unlike its weights");
  }
  const Shape strides = int_list(n, "strides").value_or(Shape{1, 1});
  const Shape pads = int_list(n, "pads").value_or(Shape{0, 0, 0, 0});
  if (strides.size() != 2 || pads.size() != 4) return refusal(n, "is not a 2-D convolution");
  const Tensor* bias = nullptr;
  if (n.input_size() > 2 && !n.input(2).empty()) {
    auto b = constant_input(n, 2);
    if (!b) return b.error();
    if ((*b)->shape != Shape{wd[0]} || (*b)->integer) {
      return refusal(n, "has a bias of shape " + shape_text((*b)->shape));
    }
    bias = *b;
  }
  // The usual output size with the division rounded down: 1280 pixels, pads 2 and 2, a kernel of 6
  // and a stride of 2 give (1280 + 4 - 6) / 2 + 1 = 640.
  const std::int64_t oh = (src[2] + pads[0] + pads[2] - wd[2]) / strides[0] + 1;
  const std::int64_t ow = (src[3] + pads[1] + pads[3] - wd[3]) / strides[1] + 1;
  if (oh < 1 || ow < 1) return refusal(n, "has an output of no pixels");
  const Shape dst{1, wd[0], oh, ow};

  // Sigmoid(y) * y after the convolution becomes a swish post-op; an Add of another
  // activation after that a binary post-op.
  std::string out = n.output(0);
  std::vector<int> absorbed;
  bool swish = false;
  const auto& users = consumers(out);
  // The two reads have to be the Sigmoid's and the Mul's. With a third reader, or if this is the
  // graph's output, the value before the swish would still be needed, and after folding it exists
  // nowhere.
  if (!graph_output(out) && users.size() == 2) {
    for (const int s : users) {
      const auto& sig = graph_.node(s);
      if (sig.op_type() != "Sigmoid" || sig.output_size() != 1 || sig.attribute_size() != 0 ||
          graph_output(sig.output(0)) || consumers(sig.output(0)).size() != 1) {
        continue;
      }
      const int m = consumers(sig.output(0)).front();
      const auto& mul = graph_.node(m);
      // Once one reader is taken as the Sigmoid, the other has to be the very Mul that reads the
      // Sigmoid's result.
      const int other = users[0] == s ? users[1] : users[0];
      if (m != other || mul.op_type() != "Mul" || mul.input_size() != 2 ||
          mul.attribute_size() != 0) {
        continue;
      }
      // Compared as sets, so y * Sigmoid(y) and Sigmoid(y) * y both match, and a product with some
      // other tensor does not.
      const std::set<std::string> ins{mul.input(0), mul.input(1)};
      if (ins != std::set<std::string>{out, sig.output(0)}) continue;
      swish = true;
      absorbed = {s, m};
      out = mul.output(0);
      break;
    }
  }
  int residual = -1;
  // `out` is the Mul's output if a swish was folded and the convolution's own otherwise. Again
  // there must be a single reader, because the value before the Add disappears.
  if (!graph_output(out) && consumers(out).size() == 1) {
    const int a = consumers(out).front();
    const auto& add = graph_.node(a);
    if (add.op_type() == "Add" && add.input_size() == 2 && add.attribute_size() == 0 &&
        add.input(0) != add.input(1)) {
      const std::string& other = add.input(0) == out ? add.input(1) : add.input(0);
      const auto it = names_.find(other);
      // The other summand is read while the convolution runs, so it has to be made by an earlier
      // node, and it must have the shape of the output, as nothing is broadcast here. If it does
      // not qualify, the Add stays a node of its own and binary() handles it.
      if (it != names_.end() && at(it->second).blocked && at(it->second).shape == dst) {
        residual = it->second;
        absorbed.push_back(a);
        out = add.output(0);
      }
    }
  }

  const dnnl::memory::desc dst_md = block_md(dst);
  // Only the weights' layout is left open. Source and destination are fixed to the layouts the
  // neighbouring steps and concat() count on.
  const dnnl::memory::desc weights_any(dims_of(wd), dt::f32, tag::any);
  // ONNX lists the pads as top, left, bottom, right; oneDNN takes the two leading ones and the two
  // trailing ones apart.
  const dnnl::memory::dims st{strides[0], strides[1]}, pl{pads[0], pads[1]}, pr{pads[2], pads[3]};
  const auto kind = dnnl::prop_kind::forward_inference;
  const auto alg = dnnl::algorithm::convolution_direct;
  auto desc =
      bias != nullptr
          ? dnnl::convolution_forward::desc(kind, alg, at(*x).md, weights_any,
                                            dnnl::memory::desc({wd[0]}, dt::f32, tag::x), dst_md,
                                            st, pl, pr)
          : dnnl::convolution_forward::desc(kind, alg, at(*x).md, weights_any, dst_md, st, pl, pr);
  dnnl::post_ops ops;
  // Post-ops run in the order they are appended, so the swish comes before the addition, as in the
  // graph. With an alpha of 1, eltwise_swish is x * sigmoid(x).
  if (swish) ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_swish, 1.0f, 0.0f);
  if (residual >= 0) ops.append_binary(dnnl::algorithm::binary_add, at(residual).md);
  dnnl::primitive_attr attr = attributes();
  attr.set_post_ops(ops);
  dnnl::convolution_forward::primitive_desc pd(desc, attr, net_.engine);
  if (auto bad = check_impl(n, pd)) return bad;

  // The weights in the layout the primitive chose, reordered once.
  Step step{node_label(n), pd.impl_info_str(), dnnl::convolution_forward(pd), {}, {}, {}};
  // oneDNN's memory object takes a pointer to non-const data, but the reorder only reads from it.
  auto* w_data = const_cast<float*>((*w)->values());
  dnnl::memory user_w(dnnl::memory::desc(dims_of(wd), dt::f32, tag::oihw), net_.engine, w_data);
  dnnl::memory weights(pd.weights_desc(), net_.engine);
  dnnl::reorder(user_w, weights).execute(net_.stream, user_w, weights);
  // The copy has to be complete before building goes on, since the source may be a view into the
  // model file, which load() releases.
  net_.stream.wait();
  net_.weight_bytes += pd.weights_desc().get_size();
  step.args[DNNL_ARG_WEIGHTS] = weights;
  if (bias != nullptr) {
    dnnl::memory b(pd.bias_desc(), net_.engine);
    std::memcpy(b.get_data_handle(), bias->values(),
                static_cast<std::size_t>(wd[0]) * sizeof(float));
    net_.weight_bytes += pd.bias_desc().get_size();
    step.args[DNNL_ARG_BIAS] = b;
  }
  // Each weight is used once per output pixel: 32x3x6x6 weights on 640x640 pixels are 3456 *
  // 409600 = 1415577600 multiply-adds. The bias and the post-ops are not counted.
  net_.macs += static_cast<std::uint64_t>(element_count(wd)) * static_cast<std::uint64_t>(oh * ow);

  const int y = activation(out, dst);
  step.tensor_args = {{DNNL_ARG_SRC, *x}, {DNNL_ARG_DST, y}};
  std::vector<int> reads{*x};
  if (residual >= 0) {
    // oneDNN finds the operand of a binary post-op by its place in the chain, which is 1 behind a
    // swish and 0 without one. A wrong index would leave the primitive without its summand.
    step.tensor_args.emplace_back(DNNL_ARG_ATTR_MULTIPLE_POST_OP(swish ? 1 : 0) | DNNL_ARG_SRC_1,
                                  residual);
    // Keeps the summand's buffer alive up to this step; without it the planner could put the
    // output on the same bytes.
    reads.push_back(residual);
  }
  add_step(std::move(step), reads, {y});
  for (const int a : absorbed) {
    if (auto bad = unknown_attribute(graph_.node(a), {})) return bad;
    // Marked only after the convolution's step is in place; from then on build() skips these
    // nodes, whose result already exists under the last one's name.
    absorbed_[static_cast<std::size_t>(a)] = true;
  }
  return std::nullopt;
}

// Options that would change the result are refused unless they hold the value this code computes
// with. The rest becomes one oneDNN pooling step between two activations.
Builder::Outcome Builder::max_pool(const onnx::NodeProto& n) {
  if (auto bad = unknown_attribute(n, {"kernel_shape", "strides", "pads", "ceil_mode", "dilations",
                                       "auto_pad", "storage_order"})) {
    return bad;
  }
  if (int_value(n, "ceil_mode").value_or(0) != 0) return refusal(n, "has ceil_mode 1");
  if (int_value(n, "storage_order").value_or(0) != 0) return refusal(n, "has storage_order 1");
  if (const auto p = string_value(n, "auto_pad"); p && *p != "NOTSET") {
    return refusal(n, "has auto_pad " + *p);
  }
  if (const auto d = int_list(n, "dilations")) {
    for (const auto v : *d) {
      if (v != 1) return refusal(n, "has dilations " + std::to_string(v));
    }
  }
  // The optional second output holds the positions of the maxima, which an inference pooling
  // primitive does not give.
  if (n.output_size() != 1) return refusal(n, "has an index output");
  auto x = input(n, 0);
  if (!x) return x.error();
  if (!at(*x).blocked) return refusal(n, "pools a tensor of shape " + shape_text(at(*x).shape));
  const Shape kernel = int_list(n, "kernel_shape").value_or(Shape{});
  const Shape strides = int_list(n, "strides").value_or(Shape{1, 1});
  const Shape pads = int_list(n, "pads").value_or(Shape{0, 0, 0, 0});
  if (kernel.size() != 2 || strides.size() != 2 || pads.size() != 4) {
    return refusal(n, "is not a 2-D pooling");
  }
  const Shape src = at(*x).shape;
  // Rounded down, which is right because ceil_mode 1 was refused. A 5x5 kernel with stride 1 and
  // pads of 2 keeps the size: (40 + 4 - 5) / 1 + 1 = 40.
  const std::int64_t oh = (src[2] + pads[0] + pads[2] - kernel[0]) / strides[0] + 1;
  const std::int64_t ow = (src[3] + pads[1] + pads[3] - kernel[1]) / strides[1] + 1;
  if (oh < 1 || ow < 1) return refusal(n, "has an output of no pixels");
  const Shape dst{src[0], src[1], oh, ow};
  dnnl::pooling_forward::desc desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::pooling_max,
                                   at(*x).md, block_md(dst), {strides[0], strides[1]},
                                   {kernel[0], kernel[1]}, {pads[0], pads[1]}, {pads[2], pads[3]});
  dnnl::pooling_forward::primitive_desc pd(desc, attributes(), net_.engine);
  if (auto bad = check_impl(n, pd)) return bad;
  const int y = activation(n.output(0), dst);
  Step step{node_label(n), pd.impl_info_str(), dnnl::pooling_forward(pd), {}, {}, {}};
  step.tensor_args = {{DNNL_ARG_SRC, *x}, {DNNL_ARG_DST, y}};
  add_step(std::move(step), {*x}, {y});
  return std::nullopt;
}

// The input index ONNX's nearest Resize reads for output index `o` along an axis.
std::int64_t onnx_nearest(std::int64_t o, std::int64_t in, std::int64_t out, double scale,
                          const std::string& transform, const std::string& rounding) {
  // Maps the output index back to a source coordinate and then rounds it. For o = 3 and a scale of
  // 2, half_pixel gives 3.5 / 2 - 0.5 = 1.25, so 1, while asymmetric gives 1.5, so 1 or 2
  // depending on the rounding. An unknown mode returns -1, which matches no pixel, so resize()
  // refuses the node.
  double x = 0;
  if (transform == "half_pixel") {
    x = (static_cast<double>(o) + 0.5) / scale - 0.5;
  } else if (transform == "pytorch_half_pixel") {
    x = out > 1 ? (static_cast<double>(o) + 0.5) / scale - 0.5 : 0.0;
  } else if (transform == "asymmetric") {
    x = static_cast<double>(o) / scale;
  } else if (transform == "align_corners") {
    x = out > 1
            ? static_cast<double>(o) * static_cast<double>(in - 1) / static_cast<double>(out - 1)
            : 0.0;
  } else {
    return -1;
  }
  double r = 0;
  if (rounding == "floor") {
    r = std::floor(x);
  } else if (rounding == "ceil") {
    r = std::ceil(x);
  } else if (rounding == "round_prefer_floor") {
    // std::round takes halves away from zero, so exact halves are handled apart: 1.5 has to become
    // 1 here and 2 in the mode below.
    r = x - std::floor(x) == 0.5 ? std::floor(x) : std::round(x);
  } else if (rounding == "round_prefer_ceil") {
    r = x - std::floor(x) == 0.5 ? std::ceil(x) : std::round(x);
  } else {
    return -1;
  }
  // Coordinates can fall outside the source at the edges: half_pixel with a scale of 2 gives -0.25
  // for index 0, which floor turns into -1 and the clamp into 0.
  return std::clamp<std::int64_t>(static_cast<std::int64_t>(r), 0, in - 1);
}

Builder::Outcome Builder::resize(const onnx::NodeProto& n) {
  if (auto bad =
          unknown_attribute(n, {"mode", "coordinate_transformation_mode", "nearest_mode",
                                "cubic_coeff_a", "exclude_outside", "extrapolation_value"})) {
    return bad;
  }
  const std::string mode = string_value(n, "mode").value_or("nearest");
  if (mode != "nearest") return refusal(n, "has mode " + mode);
  if (int_value(n, "exclude_outside").value_or(0) != 0) return refusal(n, "has exclude_outside 1");
  const std::string transform =
      string_value(n, "coordinate_transformation_mode").value_or("half_pixel");
  const std::string rounding = string_value(n, "nearest_mode").value_or("round_prefer_floor");
  auto x = input(n, 0);
  if (!x) return x.error();
  if (!at(*x).blocked) return refusal(n, "resizes a tensor of shape " + shape_text(at(*x).shape));
  const Shape src = at(*x).shape;
  // Scales from the scales input (the second before opset 11, else the third) or from sizes.
  Shape dst = src;
  std::vector<double> scales(4, 1.0);
  const int scales_at = n.input_size() == 2 ? 1 : 2;
  // Sizes in the fourth input win over scales when both are present, since ONNX lets a node give
  // only one of them.
  if (n.input_size() > scales_at && !n.input(scales_at).empty() &&
      !(n.input_size() > 3 && !n.input(3).empty())) {
    auto s = constant_input(n, scales_at);
    if (!s) return s.error();
    if ((*s)->integer || element_count((*s)->shape) != 4) return refusal(n, "has no four scales");
    for (std::size_t d = 0; d < 4; ++d) {
      scales[d] = (*s)->values()[d];
      // The output size is rounded down, as ONNX defines it: 20 pixels with a scale of 2 give 40.
      dst[d] = static_cast<std::int64_t>(std::floor(static_cast<double>(src[d]) * scales[d]));
    }
  } else if (n.input_size() > 3 && !n.input(3).empty()) {
    auto s = constant_input(n, 3);
    if (!s) return s.error();
    if (!(*s)->integer || (*s)->ints.size() != 4) return refusal(n, "has no four sizes");
    for (std::size_t d = 0; d < 4; ++d) {
      dst[d] = (*s)->ints[d];
      // The scale is worked out from the sizes, because the coordinate formulas of onnx_nearest()
      // divide by it.
      scales[d] = static_cast<double>(dst[d]) / static_cast<double>(src[d]);
    }
  } else {
    return refusal(n, "has neither scales nor sizes");
  }
  if (dst[0] != src[0] || dst[1] != src[1]) return refusal(n, "resizes across channels");
  // oneDNN's nearest reads input floor(o * in / out) for an integer factor: the ONNX modes must
  // read the same pixels along both axes.
  for (std::size_t d = 2; d < 4; ++d) {
    // Only whole factors from 1 up pass: 40 to 80 is fine, 40 to 60 and 40 to 20 are refused.
    if (dst[d] < 1 || dst[d] % src[d] != 0) {
      return refusal(n, "resizes " + shape_text(src) + " to " + shape_text(dst));
    }
    const std::int64_t factor = dst[d] / src[d];
    for (std::int64_t o = 0; o < dst[d]; ++o) {
      // Compares index by index instead of listing the allowed mode pairs. With a factor of 2,
      // asymmetric with floor reads 0, 0, 1, 1 and passes; asymmetric with ceil reads 1 for index
      // 1, where o / factor is 0, and is refused.
      if (onnx_nearest(o, src[d], dst[d], scales[d], transform, rounding) != o / factor) {
        return refusal(n, "has coordinate_transformation_mode " + transform +
                              " with nearest_mode " + rounding + " for a factor of " +
                              std::to_string(factor));
      }
    }
  }
  dnnl::resampling_forward::desc desc(dnnl::prop_kind::forward_inference,
                                      dnnl::algorithm::resampling_nearest, at(*x).md,
                                      block_md(dst));
  dnnl::resampling_forward::primitive_desc pd(desc, attributes(), net_.engine);
  if (auto bad = check_impl(n, pd)) return bad;
  const int y = activation(n.output(0), dst);
  Step step{node_label(n), pd.impl_info_str(), dnnl::resampling_forward(pd), {}, {}, {}};
  step.tensor_args = {{DNNL_ARG_SRC, *x}, {DNNL_ARG_DST, y}};
  add_step(std::move(step), {*x}, {y});
  return std::nullopt;
}

// Joins activations along the channels without a pass over the data where it can: the parts are
// given slices of the result's buffer, so the steps that make them write straight into the result.
// Anything else, such as another axis or a row-major part, goes to plain_concat().
Builder::Outcome Builder::concat(const onnx::NodeProto& n) {
  if (auto bad = unknown_attribute(n, {"axis"})) return bad;
  const auto axis_attr = int_value(n, "axis");
  if (!axis_attr) return refusal(n, "has no axis");
  std::vector<int> parts;
  bool all_blocked = true;
  for (int i = 0; i < n.input_size(); ++i) {
    auto t = input(n, i);
    if (!t) return t.error();
    parts.push_back(*t);
    all_blocked = all_blocked && at(*t).blocked;
  }
  if (parts.empty()) return refusal(n, "joins nothing");
  const auto rank = static_cast<std::int64_t>(at(parts[0]).shape.size());
  const std::int64_t axis = *axis_attr < 0 ? *axis_attr + rank : *axis_attr;
  if (!all_blocked || axis != 1) return plain_concat(n, axis);

  Shape dst = at(parts[0]).shape;
  dst[1] = 0;
  for (const int p : parts) {
    const Shape& s = at(p).shape;
    // A slice of channels is one unbroken range of bytes only for a single image, so the batch
    // size has to be 1. Height and width must agree for all parts.
    if (s[0] != 1 || s[2] != dst[2] || s[3] != dst[3]) {
      return refusal(
          n, "joins tensors of shapes " + shape_text(at(parts[0]).shape) + " and " + shape_text(s));
    }
    dst[1] += s[1];
  }
  const int y = activation(n.output(0), dst);
  at(y).is_concat = true;
  const int buffer = at(y).buffer;
  // Bytes per channel. A part that starts at channel 32 of an 80x80 result begins at 32 * 25600 =
  // 819200 bytes. This holds for blocked layouts too, but only at a block boundary, hence the
  // check below.
  const std::size_t plane = static_cast<std::size_t>(dst[2] * dst[3]) * sizeof(float);
  std::int64_t channel = 0;
  std::set<int> seen;
  std::vector<int> copies;
  for (const int p : parts) {
    const std::int64_t c = at(p).shape[1];
    // A part that started or ended inside a block would share that block with its neighbour, and
    // no separate slice could describe it. In blocks of 16, parts of 64 and 32 channels join,
    // while one of 24 is refused.
    if (channel % block_ != 0 || c % block_ != 0) {
      return refusal(n, "joins " + std::to_string(c) + " channels at channel " +
                            std::to_string(channel) + ", off oneDNN's blocks of " +
                            std::to_string(block_) + " channels");
    }
    const std::size_t offset = static_cast<std::size_t>(channel) * plane;
    Tensor& part = at(p);
    // A part made by a step of the pass is written straight into its slice; the input, a part
    // already in another Concat and a part named twice are copied.
    if (part.def >= 0 && !part.in_concat && !part.is_concat && !seen.contains(p) &&
        part.md == block_md(part.shape)) {
      // The part leaves its own buffer for a slice of the shared one. Steps already added still
      // find it, because they refer to the tensor and not to an address, and the old buffer is
      // left without a tensor unless another one names it.
      part.buffer = buffer;
      part.offset = offset;
      part.in_concat = true;
      // Counts the slice as needed up to the next step to be added, even when nothing else reads
      // the part.
      part.last = std::max(part.last, static_cast<int>(net_.steps.size()));
    } else {
      Tensor slot;
      slot.name = part.name + " (in " + n.output(0) + ")";
      slot.shape = part.shape;
      slot.blocked = true;
      slot.md = block_md(part.shape);
      slot.buffer = buffer;
      slot.offset = offset;
      // The slot is a tensor of its own over the slice, which gives the reorder a destination.
      // Adding it may move the tensors, so the part is looked up again by its id from here on.
      const int s = add_tensor(std::move(slot));
      dnnl::reorder::primitive_desc pd(net_.engine, at(p).md, net_.engine, at(s).md, attributes());
      if (auto bad = check_impl(n, pd)) return bad;
      Step step{node_label(n) + " (copy)", pd.impl_info_str(), dnnl::reorder(pd), {}, {}, {}};
      step.tensor_args = {{DNNL_ARG_SRC, p}, {DNNL_ARG_DST, s}};
      add_step(std::move(step), {p}, {s});
      at(s).last = static_cast<int>(net_.steps.size());
    }
    // A part named twice has one home only: its first mention may claim the slice, and later
    // mentions are copied.
    seen.insert(p);
    channel += c;
  }
  // The Concat itself is no step: its tensor is written when its last part is.
  at(y).def = static_cast<int>(net_.steps.size()) - 1;
  return std::nullopt;
}

// On row-major or constant input this is a plain step. On an activation it is a oneDNN eltwise
// step, which also takes in a Mul that multiplies the result with the same input; conv() has
// already claimed such pairs where they follow a convolution it could fold them into.
Builder::Outcome Builder::sigmoid(int index) {
  const auto& n = graph_.node(index);
  if (auto bad = unknown_attribute(n, {})) return bad;
  auto x = input(n, 0);
  if (!x) return x.error();
  if (!at(*x).blocked || at(*x).constant) {
    auto p = plain_input(n, 0);
    if (!p) return p.error();
    const std::int64_t count = element_count(at(*p).shape);
    plain_step(n, n.output(0), {*p}, at(*p).shape,
               [count](const std::vector<const float*>& in, float* out) {
                 onednn_yolov5::sigmoid(in[0], out, count);
               });
    return std::nullopt;
  }
  // On an activation: x * Sigmoid(x) as one swish pass, else the logistic alone.
  std::string out = n.output(0);
  auto algorithm = dnnl::algorithm::eltwise_logistic;
  const auto& users = consumers(out);
  // The Mul has to be the sole reader of the sigmoid. The input itself may have other readers,
  // since its tensor stays as it is.
  if (!graph_output(out) && users.size() == 1) {
    const auto& mul = graph_.node(users.front());
    if (mul.op_type() == "Mul" && mul.input_size() == 2 && mul.attribute_size() == 0 &&
        std::set<std::string>{mul.input(0), mul.input(1)} ==
            std::set<std::string>{n.input(0), out}) {
      algorithm = dnnl::algorithm::eltwise_swish;
      absorbed_[static_cast<std::size_t>(users.front())] = true;
      out = mul.output(0);
    }
  }
  dnnl::eltwise_forward::desc desc(dnnl::prop_kind::forward_inference, algorithm, at(*x).md, 1.0f,
                                   0.0f);
  dnnl::eltwise_forward::primitive_desc pd(desc, attributes(), net_.engine);
  if (auto bad = check_impl(n, pd)) return bad;
  const int y = activation(out, at(*x).shape);
  // The step keeps its source's layout. That differs from the channel blocks when the source is
  // the network's nchw input or derives from it in this way, and the buffer's size then has to
  // follow the new layout.
  if (!(at(y).md == at(*x).md)) {
    at(y).md = at(*x).md;
    net_.buffer_bytes[static_cast<std::size_t>(at(y).buffer)] = at(y).md.get_size();
  }
  Step step{node_label(n), pd.impl_info_str(), dnnl::eltwise_forward(pd), {}, {}, {}};
  step.tensor_args = {{DNNL_ARG_SRC, *x}, {DNNL_ARG_DST, y}};
  add_step(std::move(step), {*x}, {y});
  return std::nullopt;
}

Builder::Outcome Builder::binary(const onnx::NodeProto& n) {
  if (auto bad = unknown_attribute(n, {})) return bad;
  if (n.input_size() != 2) return refusal(n, "has " + std::to_string(n.input_size()) + " inputs");
  const std::string& op = n.op_type();
  auto a = input(n, 0);
  if (!a) return a.error();
  auto b = input(n, 1);
  if (!b) return b.error();
  // Two activations of one shape are combined in their blocked form. Sub, Div, constants and
  // shapes that need broadcasting take the row-major way below.
  if ((op == "Add" || op == "Mul") && at(*a).blocked && at(*b).blocked &&
      at(*a).shape == at(*b).shape) {
    dnnl::binary::desc desc(op == "Add" ? dnnl::algorithm::binary_add : dnnl::algorithm::binary_mul,
                            at(*a).md, at(*b).md, block_md(at(*a).shape));
    dnnl::binary::primitive_desc pd(desc, attributes(), net_.engine);
    if (auto bad = check_impl(n, pd)) return bad;
    const int y = activation(n.output(0), at(*a).shape);
    Step step{node_label(n), pd.impl_info_str(), dnnl::binary(pd), {}, {}, {}};
    step.tensor_args = {{DNNL_ARG_SRC_0, *a}, {DNNL_ARG_SRC_1, *b}, {DNNL_ARG_DST, y}};
    add_step(std::move(step), {*a, *b}, {y});
    return std::nullopt;
  }
  auto pa = plain_input(n, 0);
  if (!pa) return pa.error();
  auto pb = plain_input(n, 1);
  if (!pb) return pb.error();
  const BinaryOp kind = op == "Add"   ? BinaryOp::add
                        : op == "Sub" ? BinaryOp::sub
                        : op == "Mul" ? BinaryOp::mul
                                      : BinaryOp::div;
  const Shape sa = at(*pa).shape, sb = at(*pb).shape;
  const auto shape = broadcast_shape(sa, sb);
  if (!shape) return refusal(n, "broadcasts " + shape_text(sa) + " with " + shape_text(sb));
  // The lambda holds copies of the shapes, since references into net_.tensors would not last until
  // the pass.
  plain_step(n, n.output(0), {*pa, *pb}, *shape,
             [kind, sa, sb, out_shape = *shape](const std::vector<const float*>& in, float* out) {
               onednn_yolov5::binary(kind, in[0], sa, in[1], sb, out, out_shape);
             });
  return std::nullopt;
}

// Adds no step: the result is a second tensor over the same bytes, which works because the input
// is row-major, if need be through the reorder of plain_input().
Builder::Outcome Builder::reshape(const onnx::NodeProto& n) {
  if (auto bad = unknown_attribute(n, {"allowzero"})) return bad;
  if (int_value(n, "allowzero").value_or(0) != 0) return refusal(n, "has allowzero 1");
  auto x = plain_input(n, 0);
  if (!x) return x.error();
  auto s = constant_input(n, 1);
  if (!s) return s.error();
  if (!(*s)->integer) return refusal(n, "has a shape that is not of integers");
  const Shape& in = at(*x).shape;
  Shape shape = (*s)->ints;
  std::int64_t known = 1;
  int unknown = -1;
  for (std::size_t d = 0; d < shape.size(); ++d) {
    // In ONNX a 0 keeps the input's size at that place, and a single -1 takes what is left over:
    // 1x3x160x160x8 with the shape {1, -1, 8} gives 614400 / 8 = 76800 rows.
    if (shape[d] == 0) shape[d] = d < in.size() ? in[d] : 0;
    if (shape[d] == -1) {
      if (unknown >= 0) return refusal(n, "has two unknown dimensions");
      unknown = static_cast<int>(d);
    } else if (shape[d] < 0) {
      return refusal(n, "has the dimension " + std::to_string(shape[d]));
    } else {
      known *= shape[d];
    }
  }
  if (unknown >= 0 && known > 0)
    shape[static_cast<std::size_t>(unknown)] = element_count(in) / known;
  // Also catches a -1 that does not come out even: 12 values with a known part of 5 give 12 / 5 =
  // 2, and 10 is not 12.
  if (element_count(shape) != element_count(in)) {
    return refusal(n, "reshapes " + shape_text(in) + " to " + shape_text((*s)->ints));
  }
  // The same bytes under another shape.
  Tensor t = at(*x);
  t.name = n.output(0);
  t.shape = shape;
  t.in_concat = t.is_concat = false;
  // The copied tensor still has the strides of the old shape, so they are worked out anew. Buffer
  // and offset stay, and finish() merges the lives of all tensors in a buffer, which keeps the
  // bytes while either shape is in use.
  if (!t.constant) {
    dnnl::memory::dims strides(shape.size(), 1);
    for (std::size_t d = shape.size(); d-- > 1;) strides[d - 1] = strides[d] * shape[d];
    t.md = dnnl::memory::desc(dims_of(shape), dt::f32, strides);
  }
  add_tensor(std::move(t));
  return std::nullopt;
}

Builder::Outcome Builder::transpose(const onnx::NodeProto& n) {
  if (auto bad = unknown_attribute(n, {"perm"})) return bad;
  auto x = plain_input(n, 0);
  if (!x) return x.error();
  const Shape in = at(*x).shape;
  Shape perm = int_list(n, "perm").value_or(Shape{});
  if (perm.empty()) {
    // Without a perm, ONNX reverses the axes: three axes give 2, 1, 0.
    for (std::size_t d = in.size(); d-- > 0;) perm.push_back(static_cast<std::int64_t>(d));
  }
  // A permutation, once sorted, has to be 0, 1, 2 and so on; a missing, repeated or negative axis
  // breaks the sequence.
  Shape sorted = perm;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t d = 0; d < sorted.size(); ++d) {
    if (sorted.size() != in.size() || sorted[d] != static_cast<std::int64_t>(d)) {
      return refusal(n, "has a perm that is no permutation of " + shape_text(in));
    }
  }
  plain_step(n, n.output(0), {*x}, transposed_shape(in, perm),
             [in, perm](const std::vector<const float*>& src, float* out) {
               onednn_yolov5::transpose(src[0], in, perm, out);
             });
  return std::nullopt;
}

Builder::Outcome Builder::pow(const onnx::NodeProto& n) {
  if (auto bad = unknown_attribute(n, {})) return bad;
  auto x = plain_input(n, 0);
  if (!x) return x.error();
  auto e = constant_input(n, 1);
  if (!e) return e.error();
  if ((*e)->integer || element_count((*e)->shape) != 1)
    return refusal(n, "has an exponent that is not one number");
  // Copied out now, as the exponent's tensor is read only while building and its values are not
  // kept for the pass.
  const float exponent = (*e)->values()[0];
  const std::int64_t count = element_count(at(*x).shape);
  plain_step(n, n.output(0), {*x}, at(*x).shape,
             [exponent, count](const std::vector<const float*>& in, float* out) {
               power(in[0], exponent, out, count);
             });
  return std::nullopt;
}

// Gathers the bounds from attributes or from constant inputs, fills in what is left out and turns
// them into one range per axis. Bounds that are computed in the pass are refused, because shapes
// have to be fixed while building.
Builder::Outcome Builder::slice(const onnx::NodeProto& n) {
  auto x = plain_input(n, 0);
  if (!x) return x.error();
  const Shape in = at(*x).shape;
  Shape starts, ends, axes, steps;
  if (n.input_size() == 1) {  // before opset 10: attributes
    if (auto bad = unknown_attribute(n, {"starts", "ends", "axes"})) return bad;
    starts = int_list(n, "starts").value_or(Shape{});
    ends = int_list(n, "ends").value_or(Shape{});
    axes = int_list(n, "axes").value_or(Shape{});
  } else {
    if (auto bad = unknown_attribute(n, {})) return bad;
    Shape* lists[] = {&starts, &ends, &axes, &steps};
    for (int i = 1; i < n.input_size() && i < 5; ++i) {
      // An empty name leaves an optional list out, so that axes can be missing while steps are
      // given.
      if (n.input(i).empty()) continue;
      auto c = constant_input(n, i);
      if (!c) return c.error();
      if (!(*c)->integer) return refusal(n, "has slice bounds that are not integers");
      *lists[i - 1] = (*c)->ints;
    }
  }
  if (axes.empty()) {
    // Without axes the bounds apply to the leading axes in order.
    for (std::size_t d = 0; d < starts.size(); ++d) axes.push_back(static_cast<std::int64_t>(d));
  }
  if (steps.empty()) steps.assign(starts.size(), 1);
  if (starts.size() != ends.size() || axes.size() != starts.size() ||
      steps.size() != starts.size()) {
    return refusal(n, "has slice bounds of unequal lengths");
  }
  std::vector<SliceRange> ranges;
  // Each axis starts out whole, with start 0, step 1 and its full size; only the axes that are
  // named get narrower ranges.
  for (const auto d : in) ranges.push_back(SliceRange{0, 1, d});
  for (std::size_t k = 0; k < axes.size(); ++k) {
    // Negative axes count from the end: -1 of five axes is axis 4.
    const std::int64_t a = axes[k] < 0 ? axes[k] + static_cast<std::int64_t>(in.size()) : axes[k];
    if (a < 0 || a >= static_cast<std::int64_t>(in.size()) || steps[k] == 0) {
      return refusal(n, "slices the axis " + std::to_string(axes[k]) + " of " + shape_text(in));
    }
    ranges[static_cast<std::size_t>(a)] =
        slice_range(in[static_cast<std::size_t>(a)], starts[k], ends[k], steps[k]);
  }
  Shape shape;
  for (const auto& r : ranges) shape.push_back(r.count);
  plain_step(n, n.output(0), {*x}, shape,
             [in, ranges](const std::vector<const float*>& src, float* out) {
               onednn_yolov5::slice(src[0], in, ranges, out);
             });
  return std::nullopt;
}

// Becomes one slice step per output, all reading the same input. The sizes come from the attribute
// or the second input, or are equal parts when neither gives any.
Builder::Outcome Builder::split(const onnx::NodeProto& n) {
  if (auto bad = unknown_attribute(n, {"axis", "split"})) return bad;
  auto x = plain_input(n, 0);
  if (!x) return x.error();
  const Shape in = at(*x).shape;
  std::int64_t axis = int_value(n, "axis").value_or(0);
  if (axis < 0) axis += static_cast<std::int64_t>(in.size());
  if (axis < 0 || axis >= static_cast<std::int64_t>(in.size())) {
    return refusal(n, "splits the axis " + std::to_string(axis) + " of " + shape_text(in));
  }
  Shape sizes = int_list(n, "split").value_or(Shape{});
  if (n.input_size() > 1 && !n.input(1).empty()) {
    auto c = constant_input(n, 1);
    if (!c) return c.error();
    sizes = (*c)->ints;
  }
  const std::int64_t length = in[static_cast<std::size_t>(axis)];
  if (sizes.empty()) {
    if (length % n.output_size() != 0) return refusal(n, "splits " + shape_text(in) + " unevenly");
    sizes.assign(static_cast<std::size_t>(n.output_size()), length / n.output_size());
  }
  std::int64_t total = 0;
  for (const auto s : sizes) total += s;
  // One size per output, adding up to the whole axis: 8 values as 2, 2 and 4 give the ranges 0-1,
  // 2-3 and 4-7.
  if (static_cast<int>(sizes.size()) != n.output_size() || total != length) {
    return refusal(n, "has split sizes that do not add up to " + std::to_string(length));
  }
  std::int64_t start = 0;
  for (int k = 0; k < n.output_size(); ++k) {
    std::vector<SliceRange> ranges;
    for (const auto d : in) ranges.push_back(SliceRange{0, 1, d});
    ranges[static_cast<std::size_t>(axis)] =
        SliceRange{start, 1, sizes[static_cast<std::size_t>(k)]};
    start += sizes[static_cast<std::size_t>(k)];
    Shape shape;
    for (const auto& r : ranges) shape.push_back(r.count);
    plain_step(n, n.output(k), {*x}, shape,
               [in, ranges](const std::vector<const float*>& src, float* out) {
                 onednn_yolov5::slice(src[0], in, ranges, out);
               });
  }
  return std::nullopt;
}

Builder::Outcome Builder::constant_node(const onnx::NodeProto& n) {
  if (auto bad = unknown_attribute(n, {"value"})) return bad;
  const auto* value = find_attribute(n, "value");
  if (value == nullptr) return refusal(n, "has no tensor value");
  auto c = read_constant(value->t());
  if (!c) return refusal(n, "holds a " + c.error().message);
  add_constant(n.output(0), std::move(*c));
  return std::nullopt;
}

// Joins along any axis in row-major order by copying each part to its place in every pass.
// Activations among the parts come through the reorder of plain_input().
Builder::Outcome Builder::plain_concat(const onnx::NodeProto& n, std::int64_t axis) {
  std::vector<int> parts;
  for (int i = 0; i < n.input_size(); ++i) {
    auto p = plain_input(n, i);
    if (!p) return p.error();
    parts.push_back(*p);
  }
  Shape shape = at(parts[0]).shape;
  if (axis < 0 || axis >= static_cast<std::int64_t>(shape.size())) {
    return refusal(n, "joins along the axis " + std::to_string(axis));
  }
  const auto a = static_cast<std::size_t>(axis);
  shape[a] = 0;
  for (const int p : parts) {
    Shape s = at(p).shape;
    if (s.size() != shape.size()) return refusal(n, "joins tensors of unequal ranks");
    shape[a] += s[a];
    // The joined axis is set equal for the comparison, so only the other sizes count: parts of
    // 1x76800x8 and 1x19200x8 join along axis 1 to 1x96000x8.
    s[a] = shape[a];
    if (s != shape) {
      return refusal(n, "joins tensors of shapes " + shape_text(at(parts[0]).shape) + " and " +
                            shape_text(at(p).shape));
    }
  }
  std::vector<Shape> shapes;
  for (const int p : parts) shapes.push_back(at(p).shape);
  plain_step(n, n.output(0), parts, shape,
             [shapes, axis, shape](const std::vector<const float*>& in, float* out) {
               std::int64_t offset = 0;
               for (std::size_t k = 0; k < in.size(); ++k) {
                 place_along(in[k], shapes[k], axis, offset, out, shape);
                 offset += shapes[k][static_cast<std::size_t>(axis)];
               }
             });
  return std::nullopt;
}

// Ends the build once all steps are known: it fixes the output, turns the recorded reads and
// writes into buffer lives, allocates the arena and binds addresses to the primitives. No tensor
// or step may be added after it, as it would have no place in the plan.
Builder::Outcome Builder::finish() {
  const auto it = names_.find(graph_.output(0).name());
  if (it == names_.end()) {
    return util::Error("the model's output '" + graph_.output(0).name() + "' is made by no node");
  }
  int out = it->second;
  if (at(out).blocked) {
    onnx::NodeProto last;
    last.set_name(graph_.output(0).name());
    last.add_input(graph_.output(0).name());
    auto p = plain_input(last, 0);
    if (!p) return p.error();
    out = *p;
  }
  if (at(out).constant) {
    return util::Error("the model's output '" + graph_.output(0).name() +
                       "' does not depend on the image");
  }
  net_.output = out;
  const int steps = static_cast<int>(net_.steps.size());
  // One past the last step, so that no other buffer is put on the output's bytes before the caller
  // has read them.
  at(out).last = steps;

  // Buffer lives: from the first write of any tensor in it to the last read.
  std::vector<BufferLife> lives(net_.buffer_bytes.size());
  std::vector<bool> used(lives.size(), false);
  for (const auto& t : net_.tensors) {
    if (t.constant || t.buffer < 0) continue;
    auto& life = lives[static_cast<std::size_t>(t.buffer)];
    // A tensor that nothing reads has a `last` of -1 but is still written, so its buffer must be
    // free at least during its own step.
    const int first = t.def, last = std::max(t.last, t.def);
    if (!used[static_cast<std::size_t>(t.buffer)]) {
      life = BufferLife{net_.buffer_bytes[static_cast<std::size_t>(t.buffer)], first, last};
      used[static_cast<std::size_t>(t.buffer)] = true;
    } else {
      // A buffer shared by several tensors lives from the earliest write to the latest read of any
      // of them. For a Concat it is thus reserved from the step that writes its first part.
      life.first = std::min(life.first, first);
      life.last = std::max(life.last, last);
    }
  }
  for (std::size_t b = 0; b < lives.size(); ++b) {
    // Buffers left behind when their tensor moved into a Concat are planned as empty.
    if (!used[b]) lives[b].bytes = 0;
  }
  const BufferPlan plan = plan_buffers(lives, ALIGNMENT);
  net_.buffer_offsets = plan.offsets;
  net_.arena_bytes = plan.total;
  net_.arena = aligned_bytes(plan.total);
  net_.scratchpad = aligned_bytes(net_.scratchpad_bytes);
  if (!net_.arena || !net_.scratchpad) return util::Error("no memory for the network's tensors");
  const dnnl::memory scratch(
      dnnl::memory::desc({static_cast<dnnl::memory::dim>(net_.scratchpad_bytes)}, dt::u8, tag::x),
      net_.engine, net_.scratchpad.get());
  for (auto& step : net_.steps) {
    if (!step.primitive) continue;
    for (const auto& [arg, t] : step.tensor_args) {
      // Binds fixed addresses once, so a pass has nothing to look up for primitives. The arena
      // must not be reallocated after this.
      step.args[arg] = dnnl::memory(at(t).md, net_.engine, net_.ptr(t));
    }
    if (net_.scratchpad_bytes > 0) step.args[DNNL_ARG_SCRATCHPAD] = scratch;
  }
  return std::nullopt;
}

}  // namespace

Network::Network(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Network::~Network() = default;

util::Result<std::unique_ptr<Network>> Network::load(const std::string& path, cv::Size input_size,
                                                     int threads) {
  auto impl = std::make_unique<Impl>();
  impl->input_size = input_size;
  impl->threads = std::max(threads, 1);
  // Set before anything is created, because oneDNN lays out a primitive's work for the number of
  // threads in force when it is made.
  omp_set_num_threads(impl->threads);
  try {
    auto model = read_onnx_model(path);
    if (!model) return std::unexpected(model.error());
    Builder builder(*impl, model->graph());
    if (auto bad = builder.build()) return std::unexpected(*bad);
    // The model file's memory goes with `model`: constants a step reads at run time are copied, the
    // others (the weights, reordered into their primitives) go.
    for (auto& t : impl->tensors) {
      // A constant with a `last` is read by a plain step, which will look for its values in each
      // pass. The rest were used up while building.
      if (t.constant && t.last >= 0 && t.view != nullptr) {
        t.data.assign(t.view, t.view + element_count(t.shape));
      } else if (t.constant && t.last < 0) {
        // Swapping with an empty vector gives the memory back, which clear() would not.
        std::vector<float>().swap(t.data);
      }
      t.view = nullptr;
    }
  } catch (const dnnl::error& e) {
    return util::fail(std::string("oneDNN: ") + e.what());
  } catch (const std::bad_alloc&) {
    return util::fail("no memory to load the network");
  } catch (const std::exception& e) {
    return util::fail(std::string("the network cannot be built: ") + e.what());
  }
  return std::unique_ptr<Network>(new Network(std::move(impl)));
}

util::Result<cv::Mat> Network::forward(const cv::Mat& blob) {
  Impl& net = *impl_;
  const Tensor& in = net.tensors[static_cast<std::size_t>(net.input)];
  const int sizes[] = {1, 3, net.input_size.height, net.input_size.width};
  if (blob.type() != CV_32F || blob.dims != 4 || !blob.isContinuous() ||
      !std::equal(sizes, sizes + 4, blob.size.p)) {
    return util::fail("the blob is not a 1x3x" + std::to_string(sizes[2]) + "x" +
                      std::to_string(sizes[3]) + " float tensor");
  }
  // The OpenMP setting belongs to the calling thread, which need not be the one that ran load(),
  // so it is set again here.
  omp_set_num_threads(net.threads);
  try {
    // The input's bytes in the arena are reused once its last reader has run, so the blob has to
    // be copied in again for each pass.
    std::memcpy(net.ptr(net.input), blob.ptr<float>(), in.md.get_size());
    for (auto& step : net.steps) {
      if (step.primitive) {
        step.primitive->execute(net.stream, step.args);
      } else {
        // Plain code reads the arena directly, so the primitives already submitted have to be
        // finished first.
        net.stream.wait();
        step.plain();
      }
    }
    net.stream.wait();
  } catch (const dnnl::error& e) {
    // Out of memory is the machine's failure, not the image's: the code says so.
    return util::fail(
        std::string("oneDNN: ") + e.what(),
        e.status == dnnl_out_of_memory ? std::optional<int>(cv::Error::StsNoMem) : std::nullopt);
  } catch (const std::bad_alloc& e) {
    return std::unexpected(opencv_yolov5::other_error(e));  // the machine's failure: its code
  } catch (const std::exception& e) {
    return util::fail(std::string("the forward pass failed: ") + e.what());
  }
  const Tensor& out = net.tensors[static_cast<std::size_t>(net.output)];
  std::vector<int> dims(out.shape.begin(), out.shape.end());
  // The matrix does not own its data: it is valid until the next forward() on this network or
  // until the network is destroyed. A caller that needs the values longer has to clone it.
  return cv::Mat(static_cast<int>(dims.size()), dims.data(), CV_32F, net.ptr(net.output));
}

cv::Size Network::input_size() const { return impl_->input_size; }
int Network::threads() const { return impl_->threads; }
std::uint64_t Network::multiply_adds() const { return impl_->macs; }
std::size_t Network::activation_bytes() const {
  // Memory for intermediate results as allocated for the pass; the weights are counted apart, in
  // the layouts their primitives chose.
  return impl_->arena_bytes + impl_->scratchpad_bytes;
}
std::size_t Network::weight_bytes() const { return impl_->weight_bytes; }

// One line per step in the order of the pass. Folded nodes do not appear, while the reorders and
// Concat copies that were added do.
std::vector<std::string> Network::kernels() const {
  std::vector<std::string> lines;
  for (const auto& s : impl_->steps) lines.push_back(s.layer + ": " + s.impl);
  return lines;
}

}  // namespace veldari::onednn_yolov5
