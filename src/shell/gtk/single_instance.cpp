/*
 * Keeps one running copy of the program per user through a lock file and a Unix socket in a
 * private folder. start checks the folder, then tries a non-blocking exclusive flock. The winner
 * removes any leftover socket, listens with a threaded socket service and becomes primary. A loser
 * closes its lock descriptor and calls hand_over, which sends the arguments and working directory
 * as a GVariant of type (sas) behind a four-byte big-endian length, then waits for a one-byte zero
 * acknowledgement. On the primary, on_run checks each frame on a worker thread and passes the
 * decoded launch to the callback on the default main context.
 */
#include "shell/gtk/single_instance.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

namespace velmora::shell::gtk {

namespace {

// Held through a shared_ptr so that a Launch queued to the main context keeps the callback alive
// even after the signal closure's copy is deleted.
struct Shared {
  SingleInstance::Callback callback;
};

// Must be called right after the failing system call, before anything else can change errno.
std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// Takes ownership of the GError: frees it and returns its message, or a generic text when it is
// null.
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// True only when every byte was written; a short write and an error both count as failure.
bool write_all(GOutputStream* out, const void* data, std::size_t size) {
  gsize written = 0;
  return g_output_stream_write_all(out, data, size, &written, nullptr, nullptr) && written == size;
}

// True only when exactly size bytes arrived; end of stream before that counts as failure.
bool read_all(GInputStream* in, void* data, std::size_t size) {
  gsize got = 0;
  return g_input_stream_read_all(in, data, size, &got, nullptr, nullptr) && got == size;
}

// Runs on a worker of the threaded service: one second launch.
gboolean on_run(GThreadedSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  // data points at the heap shared_ptr made by start, which lives as long as the signal
  // connection.
  auto* shared = static_cast<std::shared_ptr<Shared>*>(data);
  GSocket* socket = g_socket_connection_get_socket(connection);
  // A peer that stalls mid-frame makes reads fail after five seconds instead of holding one of the
  // service's four workers for good.
  g_socket_set_timeout(socket, 5);
  // Without peer credentials the connection is dropped unanswered, so the sender sees no
  // acknowledgement.
  GCredentials* credentials = g_socket_get_credentials(socket, nullptr);
  if (!credentials) return TRUE;
  const uid_t peer = g_credentials_get_unix_user(credentials, nullptr);
  g_object_unref(credentials);
  if (peer != getuid()) return TRUE;  // another user's process: ignored

  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
  unsigned char header[4];
  if (!read_all(in, header, sizeof header)) return TRUE;
  // Big-endian length, e.g. header bytes 00 00 01 00 give 256.
  const std::size_t size = (std::size_t(header[0]) << 24) | (std::size_t(header[1]) << 16) |
                           (std::size_t(header[2]) << 8) | std::size_t(header[3]);
  // A zero length, or one above kMaxFrame (1 MiB), is rejected before the buffer is allocated.
  if (size == 0 || size > SingleInstance::kMaxFrame) return TRUE;
  std::string frame(size, '\0');
  if (!read_all(in, frame.data(), size)) return TRUE;
  GBytes* bytes = g_bytes_new(frame.data(), frame.size());
  // FALSE marks the bytes as not known to be in normal form; the normal-form check below drops any
  // frame that is not, so g_variant_get later reads well-formed data.
  GVariant* message = g_variant_new_from_bytes(G_VARIANT_TYPE("(sas)"), bytes, FALSE);
  g_bytes_unref(bytes);
  // Takes a full reference on the floating variant so the unref calls that follow are balanced.
  g_variant_ref_sink(message);
  if (!g_variant_is_normal_form(message)) {
    g_variant_unref(message);
    return TRUE;
  }
  struct Launch {
    std::shared_ptr<Shared> shared;
    std::vector<std::string> args;
    std::string cwd;
  };
  // Copies the shared_ptr so the callback stays alive until the main loop has run or dropped this
  // launch.
  auto* launch = new Launch{*shared, {}, {}};
  const char* cwd = nullptr;
  GVariantIter* iter = nullptr;
  // The &s formats borrow strings from message, so both are copied into launch before message is
  // unreffed.
  g_variant_get(message, "(&sas)", &cwd, &iter);
  launch->cwd = cwd;
  const char* arg = nullptr;
  while (g_variant_iter_next(iter, "&s", &arg)) launch->args.emplace_back(arg);
  g_variant_iter_free(iter);
  g_variant_unref(message);

  // The callback runs on the default main context's thread, not on this worker; the destroy notify
  // deletes the Launch whether or not it ran.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer raw) -> gboolean {
        auto* l = static_cast<Launch*>(raw);
        if (l->shared->callback) l->shared->callback(std::move(l->args), std::move(l->cwd));
        return G_SOURCE_REMOVE;
      },
      launch, [](gpointer raw) { delete static_cast<Launch*>(raw); });

  // The zero ack tells the second launch that its arguments were queued; it is sent before the
  // callback has run, so it does not mean they were handled.
  const unsigned char ack = 0;
  write_all(out, &ack, 1);
  return TRUE;
}

// Produces the serialized (sas) form that on_run parses: the working directory, then the
// arguments.
std::string encode(const std::vector<std::string>& args) {
  char* cwd = g_get_current_dir();
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (const auto& arg : args) {
    // Arguments that are not UTF-8 cannot travel in the message; they cannot
    // be the flag either.
    if (g_utf8_validate(arg.data(), static_cast<gssize>(arg.size()), nullptr)) {
      g_variant_builder_add(&builder, "s", arg.c_str());
    }
  }
  // GVariant strings must be UTF-8, so a working directory that is not UTF-8 is sent as "/".
  const char* dir = g_utf8_validate(cwd, -1, nullptr) ? cwd : "/";
  GVariant* message = g_variant_ref_sink(g_variant_new("(sas)", dir, &builder));
  g_free(cwd);
  std::string out(static_cast<const char*>(g_variant_get_data(message)),
                  g_variant_get_size(message));
  g_variant_unref(message);
  return out;
}

SingleInstance::Outcome hand_over(const std::filesystem::path& socket_path,
                                  const std::vector<std::string>& args) {
  const std::string frame = encode(args);
  // An over-long frame would fail on_run's size check, so it fails here with a clear message
  // instead.
  if (frame.empty() || frame.size() > SingleInstance::kMaxFrame) {
    return {SingleInstance::Role::failed, "the arguments are too long to hand over"};
  }
  std::string last_error;
  // The first copy may hold the lock but not listen yet.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Each try uses a fresh client and address. A failure waits 50 ms and retries until two seconds
  // have passed; at least one try always runs.
  do {
    GSocketClient* client = g_socket_client_new();
    g_socket_client_set_timeout(client, 5);
    GSocketAddress* address = g_unix_socket_address_new(socket_path.c_str());
    GError* error = nullptr;
    GSocketConnection* connection =
        g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, &error);
    g_object_unref(address);
    g_object_unref(client);
    if (connection) {
      GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
      GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
      const std::size_t n = frame.size();
      // Big-endian length, the same order on_run decodes: a 300-byte frame sends 00 00 01 2C.
      const unsigned char header[4] = {
          static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
          static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
      // Starts non-zero so a failed read cannot be taken for the zero ack.
      unsigned char ack = 1;
      const bool ok = write_all(out, header, sizeof header) && write_all(out, frame.data(), n) &&
                      read_all(in, &ack, 1) && ack == 0;
      g_object_unref(connection);
      if (ok) return {SingleInstance::Role::handed_over, {}};
      last_error = "the running copy did not take the arguments";
    } else {
      last_error = take_error(error);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return {SingleInstance::Role::failed, "cannot reach the running copy of Velmora: " + last_error};
}

}  // namespace

// mkdir with 0700 either creates the folder or, on EEXIST, leaves the existing entry to the checks
// below.
bool ensure_private_folder(const std::filesystem::path& folder, std::string* error) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = errno_text("cannot create " + folder.string());
    return false;
  }
  struct stat st {};
  // lstat, not stat, so a symbolic link at the folder's path fails the S_ISDIR check instead of
  // being followed.
  if (::lstat(folder.c_str(), &st) != 0) {
    *error = errno_text("cannot inspect " + folder.string());
    return false;
  }
  // Mode bits 077 cover group and others; any of them set, as in 0750, refuses the folder.
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
    *error = folder.string() + " is not a private folder of this user";
    return false;
  }
  return true;
}

// Only a primary has service_, so a process that handed over never removes the socket that the
// primary listens on.
SingleInstance::~SingleInstance() {
  if (service_) {
    g_socket_service_stop(service_);
    g_socket_listener_close(G_SOCKET_LISTENER(service_));
    g_object_unref(service_);
    std::error_code ec;
    std::filesystem::remove(socket_path_, ec);
  }
  // Closing the descriptor drops the flock, so a later launch can become primary.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

SingleInstance::Outcome SingleInstance::start(const std::vector<std::string>& args,
                                              Callback callback, std::filesystem::path folder) {
  if (folder.empty()) folder = std::filesystem::path(g_get_user_runtime_dir()) / "velmora";
  std::string error;
  if (!ensure_private_folder(folder, &error)) return {Role::failed, error};

  const auto lock_path = folder / "instance.lock";
  // O_NOFOLLOW refuses a symbolic link at the lock path; O_CLOEXEC keeps the locked descriptor
  // from passing into programs this process executes.
  lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd_ < 0) return {Role::failed, errno_text("cannot open " + lock_path.string())};
  socket_path_ = folder / "instance.sock";
  // Non-blocking: EWOULDBLOCK means another process holds the lock and is primary; any other error
  // fails the start.
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK)
      return {Role::failed, errno_text("cannot lock " + lock_path.string())};
    ::close(lock_fd_);
    lock_fd_ = -1;
    // The path is cleared afterwards because this object never owns that socket.
    auto outcome = hand_over(socket_path_, args);
    socket_path_.clear();
    return outcome;
  }

  // The lock is ours: whatever socket is left belongs to a copy that ended.
  ::unlink(socket_path_.c_str());
  // Serves up to four second launches at once, on worker threads.
  service_ = g_threaded_socket_service_new(4);
  GSocketAddress* address = g_unix_socket_address_new(socket_path_.c_str());
  GError* gerror = nullptr;
  // umask 0077 around the bind creates the socket file without group or other permissions; the
  // previous mask is restored right after.
  const mode_t old_mask = ::umask(0077);
  const gboolean added =
      g_socket_listener_add_address(G_SOCKET_LISTENER(service_), address, G_SOCKET_TYPE_STREAM,
                                    G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &gerror);
  ::umask(old_mask);
  g_object_unref(address);
  if (!added) {
    g_object_unref(service_);
    service_ = nullptr;
    return {Role::failed, "cannot listen for second launches: " + take_error(gerror)};
  }
  // This heap shared_ptr is deleted by the closure's destroy notify when the handler is
  // disconnected, at the latest when the service is finalized.
  auto* shared = new std::shared_ptr<Shared>(std::make_shared<Shared>(Shared{std::move(callback)}));
  g_signal_connect_data(
      service_, "run", G_CALLBACK(on_run), shared,
      [](gpointer raw, GClosure*) { delete static_cast<std::shared_ptr<Shared>*>(raw); },
      GConnectFlags(0));
  // The service starts only after the handler is connected, so no accepted connection can miss the
  // callback.
  g_socket_service_start(service_);
  return {Role::primary, {}};
}

}  // namespace velmora::shell::gtk
