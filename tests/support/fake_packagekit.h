// PackageKit on a private bus as the update helper meets it: CreateTransaction hands out a transaction
// object whose SetHints and InstallFiles are recorded; InstallFiles is answered at once and the transaction
// then ends with Finished, successful or failed as the test chose (a failure is preceded by ErrorCode, as
// PackageKit does), or never ends (the authorisation prompt still open, or a PackageKit that hangs), or is
// installing until the test ends it (finish). Cancel is recorded and ends a transaction that has not ended
// as PackageKit does (ErrorCode, then Finished with "cancelled"); while installing, it is refused as
// PackageKit refuses it once installing has begun (the error CannotCancel), and the transaction goes on.
// Programs reach it as their system bus through DBUS_SYSTEM_BUS_ADDRESS.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/bus_service.h"

namespace tessera::testing {

class FakePackageKit {
 public:
  enum class Outcome { Installed, Failed, Pending, Installing };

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
  // Waits until `count` installations were asked for; false after kEventWait.
  bool wait_for_installations(std::size_t count) const;
  // The transactions cancelled, by their object paths, in order.
  std::vector<std::string> cancellations() const;
  // Waits until `count` transactions were cancelled (or asked to be); false after kEventWait.
  bool wait_for_cancellations(std::size_t count) const;

  // Ends every transaction that is installing: installed, or failed (ErrorCode first).
  void finish(bool installed);
  // For each transaction that has ended, in order: whether all its files were still there when it ended.
  std::vector<bool> files_at_end() const;
  // Waits until `count` transactions have ended; false after kEventWait.
  bool wait_for_ends(std::size_t count) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<BusService> service_;
};

}  // namespace tessera::testing
