// Starts a program and measures the time until its window first shows page content: the first moment
// the window's pixels are no longer all of one colour. Prints the milliseconds, then ends the program.
// With --idle-memory=SECONDS it then leaves the program alone that long and also prints the proportional
// set size and the private memory, each summed over the program and every process below it (WebKit's web
// and network processes), in KiB, and how many processes that was:
//
//   first-paint-probe [--idle-memory=SECONDS] <program> [arguments...]
//   -> "<ms>" or "<ms> <pss-kib> <private-kib> <processes>"
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A visible top-level window of the process, if one is mapped yet.
Window find_window(Display* dpy, Window root, pid_t pid, Atom pid_atom) {
  Window parent_ret, root_ret;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(dpy, root, &root_ret, &parent_ret, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* prop = nullptr;
    if (XGetWindowProperty(dpy, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &prop) == Success &&
        prop) {
      if (items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(prop)) == pid) {
        XWindowAttributes attrs;
        if (XGetWindowAttributes(dpy, children[i], &attrs) && attrs.map_state == IsViewable && attrs.width > 100) {
          found = children[i];
        }
      }
      XFree(prop);
    }
    if (!found) found = find_window(dpy, children[i], pid, pid_atom);
  }
  if (children) XFree(children);
  return found;
}

// Windows come and go while the tree is walked; a vanished window is not an error here.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// With FIRST_PAINT_DUMP set, the frame that counted as the first paint is written there (PPM) so that the
// criterion can be checked by eye.
void dump(XImage* image, int width, int height) {
  const char* path = std::getenv("FIRST_PAINT_DUMP");
  if (!path) return;
  FILE* out = std::fopen(path, "wb");
  if (!out) return;
  std::fprintf(out, "P6\n%d %d\n255\n", width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      const unsigned char rgb[3] = {static_cast<unsigned char>((p >> 16) & 0xff),
                                    static_cast<unsigned char>((p >> 8) & 0xff), static_cast<unsigned char>(p & 0xff)};
      std::fwrite(rgb, 1, 3, out);
    }
  }
  std::fclose(out);
}

bool has_content(Display* dpy, Window w) {
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(dpy, w, &attrs)) return false;
  XImage* image = XGetImage(dpy, w, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
  if (!image) return false;
  const unsigned long first = XGetPixel(image, 0, 0);
  bool varied = false;
  for (int y = 0; y < attrs.height && !varied; y += 3) {
    for (int x = 0; x < attrs.width; x += 3) {
      if (XGetPixel(image, x, y) != first) {
        varied = true;
        break;
      }
    }
  }
  if (varied) dump(image, attrs.width, attrs.height);
  XDestroyImage(image);
  return varied;
}

// The parent of every process, read from /proc/<pid>/stat (the name may hold spaces: read after the last ')').
std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    // One line; getline, unlike a stream buffer iterator, takes a process that ended after the open as no line.
    std::string text;
    if (!std::getline(stat, text)) continue;
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    char state;
    pid_t parent = 0;
    if (rest >> state >> parent) out[pid] = parent;
  }
  closedir(proc);
  return out;
}

struct Memory {
  long pss_kib = 0;
  long private_kib = 0;  // pages no other process maps: the part no other program on the machine can shift
  int processes = 0;
};

void add_rollup(pid_t pid, Memory& out) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line)) {
    if (line.rfind("Pss:", 0) == 0) out.pss_kib += std::atol(line.c_str() + 4);
    if (line.rfind("Private_Clean:", 0) == 0) out.private_kib += std::atol(line.c_str() + 14);
    if (line.rfind("Private_Dirty:", 0) == 0) out.private_kib += std::atol(line.c_str() + 14);
  }
}

// The memory of `root` and all its descendants.
Memory tree_memory(pid_t root) {
  const auto parent_of = parents();
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, parent] : parent_of) {
      if (parent == tree[i]) tree.push_back(pid);
    }
  }
  Memory out;
  for (pid_t pid : tree) add_rollup(pid, out);
  out.processes = static_cast<int>(tree.size());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  double idle_seconds = -1;
  if (argc > 1 && std::strncmp(argv[1], "--idle-memory=", 14) == 0) {
    idle_seconds = std::atof(argv[1] + 14);
    --argc;
    ++argv;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s [--idle-memory=SECONDS] program [arguments...]\n", argv[0]);
    return 2;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "no display\n");
    return 2;
  }
  XSetErrorHandler(ignore_x_errors);
  Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
  const auto start = Clock::now();
  pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    execv(argv[1], argv + 1);
    _exit(127);
  }
  setpgid(child, child);
  int result = 1;
  const auto deadline = start + std::chrono::seconds(60);
  Window w = 0;
  while (Clock::now() < deadline) {
    int status;
    if (waitpid(child, &status, WNOHANG) == child) {
      std::fprintf(stderr, "the program ended before it painted\n");
      return 1;
    }
    if (!w) w = find_window(dpy, DefaultRootWindow(dpy), child, pid_atom);
    if (w && has_content(dpy, w)) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      if (idle_seconds < 0) {
        std::printf("%lld\n", static_cast<long long>(ms));
      } else {
        std::this_thread::sleep_for(std::chrono::duration<double>(idle_seconds));
        const Memory memory = tree_memory(child);
        std::printf("%lld %ld %ld %d\n", static_cast<long long>(ms), memory.pss_kib, memory.private_kib,
                    memory.processes);
      }
      result = 0;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(-child, SIGTERM);
  waitpid(child, nullptr, 0);
  XCloseDisplay(dpy);
  return result;
}
