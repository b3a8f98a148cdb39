#pragma once
// Attachment downloads: the page turns an attachment into a blob: URL of its
// own, registers it here, lets the web view download it, and waits until the
// web view has told whether the file was saved.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "platform/host.hpp"
#include "support/json.hpp"
#include "support/poison_lock.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"

namespace velmora::attachment_download {

inline constexpr std::size_t kMaxEntries = 16;
inline constexpr std::chrono::seconds kLifetime{300};
inline constexpr std::size_t kMaxUrlBytes = 512;

enum class DownloadStatus { Pending, Completed, Failed, Cancelled, Expired };

struct DownloadEntry {
  DownloadEntry(std::string window_label, std::string url_text,
                std::chrono::steady_clock::time_point deadline_at)
      : window(std::move(window_label)), url(std::move(url_text)), deadline(deadline_at) {}

  const std::string window;
  const std::string url;  // normalised blob: URL
  const std::chrono::steady_clock::time_point deadline;

  // Under `mutex`.
  std::mutex mutex;
  std::condition_variable changed;
  bool broken = false;  // a holder failed while holding the lock
  bool waiting = false;
  DownloadStatus status = DownloadStatus::Pending;
};

// The registry of attachment downloads (role `tracker`). Waits run on the
// blocking pool of `runtime`.
struct DownloadTracker {
  explicit DownloadTracker(Runtime& pool) : runtime(pool) {}
  Runtime& runtime;
  PoisonLock<std::map<std::string, std::shared_ptr<DownloadEntry>>> entries;
};

// The monotonic clock, replaceable in tests.
using Clock = std::chrono::steady_clock::time_point (*)();
void set_clock_for_tests(Clock clock);

// The work of the register and cancel commands, for the calling window's
// label and current address (none when it cannot be read). Register answers
// the new entry's id.
Result<json::Json> register_download(std::string_view window_label,
                                     const std::optional<std::string>& window_url,
                                     DownloadTracker& tracker, std::string url);
Status cancel_download(std::string_view window_label, DownloadTracker& tracker,
                       const std::string& id);

// The main window's download handler: always lets the download go on; a
// finished download settles the entry registered for its URL.
bool on_download_event(core::App& app, const std::string& label,
                       const platform::DownloadEvent& event);

// Internal steps, for tests.
void finish_download(DownloadEntry& entry, DownloadStatus outcome);
Result<std::shared_ptr<DownloadEntry>> begin_download_wait(DownloadTracker& tracker,
                                                           std::string_view window_label,
                                                           const std::string& id);
Status await_download(const std::shared_ptr<DownloadEntry>& entry, DownloadTracker& tracker,
                      const std::string& id);

// The normalised text of a URL (scheme and host in lower case), or none when it
// does not parse as an absolute URL.
std::optional<std::string> normalise_url(std::string_view url);

namespace texts {
inline constexpr BiText kMainWindowOnly{"Pobieranie jest dostępne w głównym oknie Velmory.",
                                        "Downloads are available in Velmora's main window."};
inline constexpr BiText kNoWindowAddress{"Nie można określić okna pobierania.",
                                         "Cannot identify the download window."};
inline constexpr BiText kInvalidId{"Nieprawidłowy identyfikator pliku.",
                                   "Invalid file identifier."};
inline constexpr BiText kLocalRequired{"Do pobrania wymagany jest lokalny załącznik.",
                                       "A local attachment is required for this download."};
inline constexpr BiText kOtherWindow{"Załącznik nie pochodzi z tego okna Velmory.",
                                     "The attachment does not belong to this Velmora window."};
inline constexpr BiText kUnavailable{"Śledzenie pobierania jest niedostępne.",
                                     "Download tracking is unavailable."};
inline constexpr BiText kTooMany{"Poczekaj na zakończenie poprzednich pobrań.",
                                 "Wait for previous downloads to finish."};
inline constexpr BiText kAlreadyDownloading{"Ten plik jest już pobierany.",
                                            "This file is already being downloaded."};
inline constexpr BiText kNotFound{"Nie można odnaleźć tego pobierania.",
                                  "Cannot find this download."};
inline constexpr BiText kAlreadyWaiting{"Oczekiwanie na ten plik już trwa.",
                                        "The app is already waiting for this file."};
inline constexpr BiText kFailed{"Pobieranie zostało przerwane lub anulowane.",
                                "The download was interrupted or cancelled."};
inline constexpr BiText kCancelled{"Zakończono oczekiwanie na pobranie pliku.",
                                   "Waiting for the download has ended."};
inline constexpr BiText kExpired{"Nie można potwierdzić pobrania pliku. Sprawdź folder Pobrane.",
                                 "Cannot confirm the download. Check your Downloads folder."};
inline constexpr BiText kInterrupted{"Oczekiwanie na pobranie zostało przerwane.",
                                     "Waiting for the download was interrupted."};
inline constexpr BiText kAndroidOnly{
    "Ten sposób pobierania jest dostępny tylko w aplikacji Android.",
    "This download method is only available in the Android app."};
}  // namespace texts

}  // namespace velmora::attachment_download
