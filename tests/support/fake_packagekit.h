// A private message bus, and PackageKit on it as the update helper meets it: CreateTransaction hands out a
// transaction object whose SetHints and InstallFiles are recorded; InstallFiles is answered at once and the
// transaction then ends with Finished, successful or failed as the test chose (a failure is preceded by
// ErrorCode, as PackageKit does). Programs reach it as their system bus through DBUS_SYSTEM_BUS_ADDRESS.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessera::testing {

// dbus-daemon with a configuration of its own, ended with its owner.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

class FakePackageKit {
 public:
  enum class Outcome { Installed, Failed };

  struct Installation {
    std::uint64_t flags = 0;
    std::vector<std::string> files;
    std::vector<std::string> hints;  // given to the transaction before InstallFiles
    std::string first_file_bytes;    // the first file's content when InstallFiles came
  };

  FakePackageKit(const std::string& bus_address, Outcome outcome);
  ~FakePackageKit();
  FakePackageKit(const FakePackageKit&) = delete;
  FakePackageKit& operator=(const FakePackageKit&) = delete;

  std::vector<Installation> installations() const;
  bool wait_for_installations(std::size_t count, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace tessera::testing
