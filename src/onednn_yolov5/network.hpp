#pragma once
// A YOLOv5-family ONNX network run on oneDNN primitives.
//
// At load the graph is read node by node and turned into a list of steps: convolutions in the
// blocked channel layout oneDNN chooses for them, with a following Sigmoid+Mul pair fused in as
// a swish post-op and a residual Add as a binary-add post-op (the residual in its own buffer);
// MaxPool, nearest Resize and channel Concat on the same layout, the Concat's inputs written by
// their producers straight into its buffer's channel slices; the detection head (reshape,
// transpose, sigmoid, grid arithmetic) in plain loops on row-major tensors. Weights are
// reordered once. Every intermediate tensor lives in one 64-byte aligned arena whose bytes are
// shared by tensors that are never alive at once. A node, attribute or shape outside what the
// steps take refuses the whole model at load, as does a primitive that would run on oneDNN's
// reference kernels; the refusal is one sentence naming the node.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "util/error.hpp"

namespace veldari::onednn_yolov5 {

class Network {
 public:
  // Reads the ONNX file at `path` and builds the network for a 1 x 3 x H x W input of
  // `input_size`, its primitives parallel over `threads` OpenMP threads.
  static util::Result<std::unique_ptr<Network>> load(const std::string& path, cv::Size input_size,
                                                     int threads);
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // The graph's output for a 1 x 3 x H x W float blob: a view of the network's own memory,
  // valid until the next forward. Not to be called from two threads at once.
  util::Result<cv::Mat> forward(const cv::Mat& blob);

  cv::Size input_size() const;
  int threads() const;
  // The convolutions' multiply-adds per pass.
  std::uint64_t multiply_adds() const;
  // Bytes of the activation arena and scratchpad, and of the reordered weights.
  std::size_t activation_bytes() const;
  std::size_t weight_bytes() const;
  // One line per step: the node it runs and the implementation ("Conv_3: jit:avx512_core").
  std::vector<std::string> kernels() const;

  struct Impl;

 private:
  explicit Network(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace veldari::onednn_yolov5
