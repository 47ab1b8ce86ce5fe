/*
 * Loads an ONNX network, chooses where it runs, and takes an image file through to detections.
 * detect reads the file, builds the blob and hands it to detect_blob, which callers holding a
 * ready blob can use directly. Exceptions from OpenCV and the standard library are caught in each
 * step and returned as util::Error, so callers check results instead of catching.
 */
#include "opencv_yolov5/model.hpp"

#include <string>
#include <utility>

#include "opencv_yolov5/cv_error.hpp"
#include "opencv_yolov5/decode.hpp"
#include "opencv_yolov5/input.hpp"
#include "opencv_yolov5/output_detections.hpp"
#include "util/diagnostics.hpp"
#include "util/log.hpp"

namespace veldari::opencv_yolov5 {

void write_image_path_line(const std::string& image_path) {
  util::diagnostic_line("image path: " + image_path);
}

// Two lines: the decoded size with a label, then the network's input size without one.
void write_image_size_lines(cv::Size decoded, cv::Size input_size) {
  util::diagnostic_line("image size: " + std::to_string(decoded.width) + " " +
                        std::to_string(decoded.height));
  util::diagnostic_line(std::to_string(input_size.width) + " " + std::to_string(input_size.height));
}

util::Result<YoloModel> YoloModel::new_from_file(const std::string& path, int width, int height) {
  cv::dnn::Net net;
  try {
    net = cv::dnn::readNetFromONNX(path);
  } catch (const cv::Exception& e) {
    return std::unexpected(cv_error(e));
  } catch (const std::exception& e) {
    return std::unexpected(other_error(e));
  }
  return new_from_network(std::move(net), width, height);
}

util::Result<YoloModel> YoloModel::new_from_network(cv::dnn::Net net, int width, int height) {
  // Delegates with the real OpenCV backend; the overload below takes the backend as a parameter,
  // so a caller can supply another device count and setters.
  return new_from_network(std::move(net), width, height, ComputeBackend::opencv());
}

util::Result<YoloModel> YoloModel::new_from_network(cv::dnn::Net net, int width, int height,
                                                    const ComputeBackend& backend) {
  // On an error `net` goes out of scope here, which releases the network.
  try {
    const int devices = backend.cuda_device_count();
    util::log::info("opencv_yolov5::model",
                    "CUDA enabled device count: " + std::to_string(devices));
    // With no device the network's backend and target are left as they were.
    if (devices > 0) {
      // Backend before target; full-precision CUDA, never the half-precision target.
      backend.set_preferable_backend(net, cv::dnn::DNN_BACKEND_CUDA);
      backend.set_preferable_target(net, cv::dnn::DNN_TARGET_CUDA);
    }
  } catch (const cv::Exception& e) {
    return std::unexpected(cv_error(e));
  } catch (const std::exception& e) {
    return std::unexpected(other_error(e));
  }
  // Filled in only after the backend calls have succeeded, so a failure never yields a
  // half-configured model.
  YoloModel model;
  model.net = std::move(net);
  model.input_size = cv::Size(width, height);
  return model;
}

util::Result<YoloImageDetections> YoloModel::detect(const std::string& image_path,
                                                    float minimum_confidence,
                                                    float overlap_threshold, Scoring scoring) {
  cv::Mat blob;
  cv::Size image_size;
  try {
    write_image_path_line(image_path);
    auto image = read_image(image_path);
    if (!image) {
      // The lines say what was decoded: nothing.
      write_image_size_lines(cv::Size(), input_size);
      return std::unexpected(std::move(image.error()));
    }
    // Kept separately because the blob has the network's input size, from which the decoded size
    // cannot be recovered.
    image_size = image->size();
    write_image_size_lines(image_size, input_size);
    // A temporary maker, so its buffers are freed after this image; a loop over many images gains
    // from keeping one BlobMaker. The scoring here must be the one given to detect_blob, since it
    // decides whether the image was letterboxed.
    BlobMaker().make(*image, input_size, blob, scoring);
  } catch (const cv::Exception& e) {
    return std::unexpected(cv_error(e));
  } catch (const std::exception& e) {
    return std::unexpected(other_error(e));
  }
  std::vector<cv::Mat> outputs;
  return detect_blob(blob, image_path, image_size, minimum_confidence, overlap_threshold, outputs,
                     scoring);
}

// setInput and forward change the state of `net`, so calls on one model must not overlap.
// `outputs` belongs to the caller, who can pass the same vector again to let its memory be reused.
util::Result<YoloImageDetections> YoloModel::detect_blob(
    const cv::Mat& blob, const std::string& image_path, cv::Size image_size,
    float minimum_confidence, float overlap_threshold, std::vector<cv::Mat>& outputs,
    Scoring scoring) {
  try {
    // Scale 1.0 and a zero mean leave the values alone: BlobMaker has already multiplied by 1/255
    // and put the channels in RGB order.
    net.setInput(blob, "", 1.0, cv::Scalar());
    net.forward(outputs, net.getUnconnectedOutLayersNames());

    // Copying a cv::Mat copies its header, so `output` shares its data with `outputs` and must be
    // used before the next forward pass overwrites it.
    auto output = first_output(outputs);
    if (!output) return std::unexpected(std::move(output.error()));
    return detections_from_output(*output, image_path, image_size, input_size, minimum_confidence,
                                  overlap_threshold, scoring);
  } catch (const cv::Exception& e) {
    return std::unexpected(cv_error(e));
  } catch (const std::exception& e) {
    // Keeps the code that exhaustion_cause looks for: a std::bad_alloc in the forward pass comes
    // back as StsNoMem.
    return std::unexpected(other_error(e));
  }
}

}  // namespace veldari::opencv_yolov5
