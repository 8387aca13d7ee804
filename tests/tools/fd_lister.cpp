// A stand-in for the programs the assistant starts (terminal, desktop app, browser, update helper): writes
// the descriptors it was started with, one a line as "<number> <what it refers to>", to the file named by
// FD_LISTER_OUT. The list goes to a temporary name first and is renamed into place, so a reader never sees
// half of it. Started as the update helper (<process id> <program>, the package's path and a line feed on
// its standard input), it then takes the hand-over as the helper does, with "1" into the pipe "ready"
// beside the package, so that the assistant's side completes.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
  const char* out = std::getenv("FD_LISTER_OUT");
  if (!out || !*out) return 2;
  std::map<int, std::string> held;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 3;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd == ::dirfd(dir)) continue;  // the listing's own
    char target[512] = {};
    const ssize_t n = ::readlink((std::string("/proc/self/fd/") + entry->d_name).c_str(), target, sizeof target - 1);
    held[fd] = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string("?");
  }
  ::closedir(dir);
  const std::string partial = std::string(out) + ".partial";
  std::FILE* file = std::fopen(partial.c_str(), "w");
  if (!file) return 4;
  for (const auto& [fd, target] : held) std::fprintf(file, "%d %s\n", fd, target.c_str());
  if (std::fclose(file) != 0) return 5;
  if (std::rename(partial.c_str(), out) != 0) return 6;

  // A terminal's stand-in has two arguments too, "-e" and the program: the helper's first is a number.
  if (argc == 3 && std::string_view(argv[1]).find_first_not_of("0123456789") == std::string_view::npos) {
    std::string package;
    char piece[1024];
    for (ssize_t n = 0; (n = ::read(0, piece, sizeof piece)) > 0;) package.append(piece, static_cast<std::size_t>(n));
    if (!package.empty() && package.back() == '\n') package.pop_back();
    const auto ready = std::filesystem::path(package).parent_path() / "ready";
    const int pipe = ::open(ready.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (pipe >= 0) {
      (void)!::write(pipe, "1", 1);
      ::close(pipe);
    }
  }
  return 0;
}
