// The application-wide states, registered once at start-up and looked up by
// type when a command's handler needs one.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace korvane {

class AppStates {
 public:
  // Registers a state; the first registration of a type wins.
  template <class S>
  void manage(std::shared_ptr<S> s, std::string name) {
    std::lock_guard lk(mu_);
    if (map_.emplace(std::type_index(typeid(S)), std::static_pointer_cast<void>(std::move(s))).second) {
      order_.push_back(std::move(name));
    }
  }
  template <class S>
  S* get() const {
    std::lock_guard lk(mu_);
    auto it = map_.find(std::type_index(typeid(S)));
    return it == map_.end() ? nullptr : static_cast<S*>(it->second.get());
  }
  std::vector<std::string> order() const {
    std::lock_guard lk(mu_);
    return order_;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> map_;
  std::vector<std::string> order_;
};

}  // namespace korvane
