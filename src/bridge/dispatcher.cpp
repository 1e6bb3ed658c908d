/*
 * Keeps handlers and key signatures under the same command names, and turns each call into an
 * Answer.
 */
#include "bridge/dispatcher.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace qs {

void Dispatcher::add_handler(std::string name, std::vector<KeySignature> signature, Handler handler) {
  // The name is copied here because the signature map takes it afterwards. A duplicate throws
  // before that map is touched, so the two stay in step.
  auto [it, inserted] = handlers_.emplace(name, std::move(handler));
  if (!inserted) throw std::logic_error(fmt::format("command {} registered twice", it->first));
  signatures_.emplace(std::move(name), std::move(signature));
}

Answer Dispatcher::dispatch(std::string_view name, const Payload& payload, App& app) const {
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return Answer::failure(fmt::format("Command {} not found", name));
  // Exceptions from the handler become failure answers.
  try {
    return it->second(CallArgs(name, payload), app);
  } catch (const std::exception& e) {
    return Answer::failure(fmt::format("command {} failed: {}", name, e.what()));
  } catch (...) {
    return Answer::failure(fmt::format("command {} failed: unknown exception", name));
  }
}

}  // namespace qs
