// The program's state as the command layer sees it: one part per module, found by its type. Each module
// defines its part in its own folder; app/ builds the parts and adds each here once, before the first
// command runs. A body asks for the part of its own module (or of one below it) by type, so this layer
// names no module above it and a new module never changes it.
#pragma once

#include <stdexcept>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

namespace tessera::command {

class ModuleStates {
 public:
  ModuleStates() = default;
  ModuleStates(const ModuleStates&) = delete;
  ModuleStates& operator=(const ModuleStates&) = delete;

  // Adds `part`, which must outlive this registry. A second part of the same type is a programming error
  // (std::logic_error).
  template <class T>
  void add(T& part) {
    if (find(typeid(T))) throw std::logic_error(std::string("module state added twice: ") + typeid(T).name());
    parts_.emplace_back(std::type_index(typeid(T)), &part);
  }

  // The part of type `T`. A type that was never added is a programming error (std::logic_error): the
  // dispatcher answers the call as aborted, and the tests of the program's state catch it.
  template <class T>
  T& get() const {
    void* part = find(typeid(T));
    if (!part) throw std::logic_error(std::string("no module state of type ") + typeid(T).name());
    return *static_cast<T*>(part);
  }

 private:
  void* find(const std::type_info& type) const {
    for (const auto& [key, part] : parts_) {
      if (key == std::type_index(type)) return part;
    }
    return nullptr;
  }

  std::vector<std::pair<std::type_index, void*>> parts_;
};

}  // namespace tessera::command
