#pragma once
// A small tmpfs mounted on a folder for one test (root only): a full disk or a read-only file
// system on demand. Unmounted when the object goes, whatever way the test ends.

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace veldari::test {

class ScratchMount {
 public:
  // `options` as for mount -o, e.g. "size=64k" or "ro,size=64k".
  ScratchMount(const std::filesystem::path& at, const std::string& options) : at_(at) {
    std::filesystem::create_directories(at_);
    unsigned long flags = 0;
    std::string data = options;
    if (data.starts_with("ro,")) {
      flags |= MS_RDONLY;
      data = data.substr(3);
    }
    mounted_ = ::geteuid() == 0 && ::mount("tmpfs", at_.c_str(), "tmpfs", flags, data.c_str()) == 0;
  }
  ~ScratchMount() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  ScratchMount(const ScratchMount&) = delete;
  ScratchMount& operator=(const ScratchMount&) = delete;

  bool mounted() const { return mounted_; }
  // Makes a mounted file system read-only from now on.
  bool remount_read_only() {
    return mounted_ && ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

}  // namespace veldari::test
