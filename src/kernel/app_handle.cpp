/*
 * Holds one process-wide atomic pointer to the application handle, so code on any thread can reach
 * the page; the cell does not own the handle.
 */
#include "kernel/app_handle.h"

#include <atomic>

namespace korvane {

namespace {
std::atomic<AppHandle*> g_app{nullptr};
}

void set_global_app_handle(AppHandle* app) {
  AppHandle* expected = nullptr;
  g_app.compare_exchange_strong(expected, app);
}

AppHandle* global_app_handle() { return g_app.load(); }

void emit_global(const std::string& event, const Json& payload) {
  if (AppHandle* app = g_app.load()) app->emit(event, payload);
}

void reset_global_app_handle_for_tests() { g_app.store(nullptr); }

}  // namespace korvane
