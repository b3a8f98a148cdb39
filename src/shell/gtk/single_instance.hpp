#pragma once
// One running copy per user: the first process takes an exclusive lock on
// "instance.lock" in a private per-user folder ($XDG_RUNTIME_DIR/velmora,
// 0700, owned by the user) and listens on "instance.sock" there; a later
// process finds the lock taken, sends its arguments and working directory to
// the socket and ends. The listener accepts only peers of the same user.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

typedef struct _GSocketService GSocketService;

namespace velmora::shell::gtk {

class SingleInstance {
 public:
  using Callback = std::function<void(std::vector<std::string> args, std::string cwd)>;
  enum class Role { primary, handed_over, failed };
  struct Outcome {
    Role role = Role::failed;
    std::string error;
  };

  SingleInstance() = default;
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // `folder` empty: the user's runtime folder joined with "velmora". The
  // callback runs on the main loop of the default context.
  Outcome start(const std::vector<std::string>& args, Callback callback,
                std::filesystem::path folder = {});

  static constexpr std::size_t kMaxFrame = 1024 * 1024;

 private:
  int lock_fd_ = -1;
  GSocketService* service_ = nullptr;
  std::filesystem::path socket_path_;
};

// The private folder: created 0700 when missing; refused when it is not a
// directory of this user, or others may enter it.
bool ensure_private_folder(const std::filesystem::path& folder, std::string* error);

}  // namespace velmora::shell::gtk
