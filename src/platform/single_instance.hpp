#pragma once
// The desktop program runs once per user: the first start owns a name on the
// session bus and answers the standard org.freedesktop.Application
// "Activate" there; a later start finds the name owned, asks its owner to
// bring its window to the front, and ends (as GApplication's unique instance
// does).
//
// The name is the application id followed by a digest of the user's data
// folder, so that starts with separate data folders (other users on one bus,
// the window tests' private homes) each run on their own, while two starts
// that would share the vaults' web storage and edit sessions never run at
// once.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

typedef struct _GDBusConnection GDBusConnection;

namespace qs {

// The bus name of one data folder: "<app id>.i<16 hex digits>".
std::string single_instance_name(std::string_view app_id, const std::filesystem::path& data_folder);

class SingleInstance {
 public:
  enum class Role : std::uint8_t {
    // This start owns the name: it runs, and `on_raise` is called on the
    // main loop each time a later start asks.
    Primary,
    // Another start owns it and was asked to show its window: this one ends.
    Raised,
    // Another start owns it but did not answer (note() says how): this one
    // ends too, rather than run beside it.
    Unanswered,
    // No session bus, or it did not answer: this start runs without the check
    // (note() says why).
    Alone,
  };

  // On the main thread, before the main loop runs. With `bus_address` empty
  // the session bus of the environment is used; a bus that the environment
  // does not name is never started for this.
  static SingleInstance claim(std::string_view app_id, const std::filesystem::path& data_folder,
                              std::function<void()> on_raise, const std::string& bus_address = {});

  SingleInstance(SingleInstance&& other) noexcept;
  SingleInstance& operator=(SingleInstance&&) = delete;
  SingleInstance(const SingleInstance&) = delete;
  ~SingleInstance();

  Role role() const { return role_; }
  const std::string& note() const { return note_; }
  // Gives the name up (a primary's): the next start is the primary again.
  // Before the program starts its successor, and once its window is gone.
  void release();

 private:
  SingleInstance() = default;

  Role role_ = Role::Alone;
  std::string note_;
  std::string name_;
  GDBusConnection* bus_ = nullptr;
  unsigned object_ = 0;
  bool owned_ = false;
  // Heap-held: the exported object keeps its address across a move.
  std::unique_ptr<std::function<void()>> on_raise_;
};

}  // namespace qs
