/*
 * Every wording the updater shows, as BiText pairs that callers pass to ui_language::text at the
 * moment of use. kRecordErrors lists the ones used to word a stored error again.
 * kUpdateWindowUnavailable alone is a single string_view, which its caller wraps in std::string.
 * As inline constexpr objects, the texts have one definition across all files that include the
 * header and need no start-up work.
 */
#pragma once
// The updater's user texts, Polish first.

#include <string_view>

#include "support/text.hpp"

namespace velmora::app_updates::texts {

// Status and admission.
inline constexpr BiText kStatusUnavailable{"Stan aktualizacji jest niedostępny.",
                                           "Update status is unavailable."};
// The entry above is what check_update_attempt returns when the manager's state lock is poisoned,
// before any run id is compared. Every BiText here except kProgressWindowTitle also appears in
// kRecordErrors, in declaration order.
inline constexpr BiText kAlreadyInstalling{"Instalacja aktualizacji już trwa.",
                                           "An update is already being installed."};
inline constexpr BiText kWaitForCurrent{"Poczekaj na zakończenie bieżącej aktualizacji.",
                                        "Wait for the current update to finish."};
inline constexpr BiText kInvalidAppVersion{"Nieprawidłowa wersja programu.",
                                           "Invalid app version."};

// Network.
inline constexpr BiText kCannotPrepareConnection{
    "Nie można przygotować połączenia z serwerem aktualizacji.",
    "Cannot prepare a connection to the update server."};
inline constexpr BiText kCannotConnect{
    "Nie można połączyć się z serwerem aktualizacji. Spróbuj ponownie później.",
    "Cannot connect to the update server. Try again later."};
inline constexpr BiText kInvalidServerFile{"Serwer nie udostępnił prawidłowego pliku aktualizacji.",
                                           "The server did not provide a valid update file."};
inline constexpr BiText kEncodingChanged{"Serwer zmienił kodowanie pliku aktualizacji.",
                                         "The server changed the update file encoding."};
inline constexpr BiText kReadInterrupted{"Odczyt aktualizacji został przerwany.",
                                         "Reading the update was interrupted."};
inline constexpr BiText kFileTooLarge{"Plik aktualizacji przekracza dozwolony rozmiar.",
                                      "The update file exceeds the allowed size."};
inline constexpr BiText kCheckInterrupted{"Sprawdzanie aktualizacji zostało przerwane.",
                                          "The update check was interrupted."};

// Key and signatures.
inline constexpr BiText kKeyUnavailable{"Klucz aktualizacji jest niedostępny.",
                                        "The update key is unavailable."};
// load_update_public_key returns kKeyUnavailable above only when the configured value is not
// base64. It returns this text for every later fault: text that is not UTF-8, not two lines, no
// untrusted-comment prefix, or a key line that does not decode to 42 bytes starting "Ed".
inline constexpr BiText kInvalidKey{"Nieprawidłowy klucz aktualizacji.", "Invalid update key."};
// parse_update_signature returns this when the signature text exceeds kSignatureLimit, 16,384
// bytes, measured before trimming or decoding.
inline constexpr BiText kSignatureTooLarge{"Podpis aktualizacji jest zbyt duży.",
                                           "The update signature is too large."};
// parse_update_signature returns this for any other fault: bad base64, text that is not UTF-8, not
// four lines, a missing comment prefix, a line of the wrong decoded size, or algorithm bytes other
// than "ED" or "Ed". A legacy "Ed" signature does not get this text, because it parses.
inline constexpr BiText kInvalidSignatureFormat{"Nieprawidłowy format podpisu aktualizacji.",
                                                "Invalid update signature format."};
// verify_prehashed_signature, and through it verify_manifest_signature, returns this whenever
// verify_digest fails. That covers libsodium not ready, a legacy signature, another key's id, or
// either Ed25519 check failing.
inline constexpr BiText kSignatureInvalid{
    "Podpis aktualizacji jest nieprawidłowy. Plik nie zostanie użyty.",
    "The update signature is invalid. The file will not be used."};
// signature.cpp never returns this text; its manifest check reports kSignatureInvalid instead.
inline constexpr BiText kInvalidManifestSignature{"Nieprawidłowy podpis manifestu.",
                                                  "Invalid manifest signature."};
// check_signed_version returns this in three cases: the trusted comment has no parsable first
// "version:" field, `approved` does not parse, or the two differ in any part, build metadata
// included.
inline constexpr BiText kSignedVersionMismatch{
    "Podpis pliku nie potwierdza wersji aktualizacji.",
    "The file signature does not confirm the update version."};
// StreamingVerifier::start returns this when libsodium is not ready, when the signature is the
// legacy kind, or when its key id differs from the key's.
inline constexpr BiText kInvalidFileSignature{"Nieprawidłowy podpis pliku aktualizacji.",
                                              "Invalid update file signature."};
// StreamingVerifier::finish returns only a bool, so signature.cpp gives a failed streamed check no
// wording of its own.
inline constexpr BiText kDownloadedSignatureInvalid{"Podpis pobranego pliku jest nieprawidłowy.",
                                                    "The downloaded file signature is invalid."};

// Manifest rules.
inline constexpr BiText kManifestTooLarge{"Manifest aktualizacji jest zbyt duży.",
                                          "The update manifest is too large."};
inline constexpr BiText kInvalidMetadataFormat{"Nieprawidłowy format informacji o aktualizacji.",
                                               "Invalid update metadata format."};
inline constexpr BiText kNotBetaChannel{"Manifest nie należy do kanału beta Velmory.",
                                        "The manifest is not for the Velmora beta channel."};
inline constexpr BiText kInvalidVersion{"Nieprawidłowa wersja aktualizacji.",
                                        "Invalid update version."};
inline constexpr BiText kInvalidDate{"Nieprawidłowa data aktualizacji.", "Invalid update date."};
inline constexpr BiText kInvalidExpiry{"Nieprawidłowa data ważności aktualizacji.",
                                       "Invalid update expiry date."};
inline constexpr BiText kExpiredOrBadDate{
    "Informacja o aktualizacji wygasła lub ma nieprawidłową datę.",
    "Update metadata has expired or has an invalid date."};
inline constexpr BiText kManifestLimits{"Manifest aktualizacji przekracza dozwolone granice.",
                                        "The update manifest exceeds the allowed limits."};
inline constexpr BiText kOlderMetadata{
    "Serwer podał starszą lub sprzeczną informację o aktualizacji.",
    "The server returned older or conflicting update metadata."};
// The rollback and newer tests in semver.cpp return booleans and word nothing. Under those tests,
// a version equal in precedence, build metadata aside, is neither a rollback nor newer.
inline constexpr BiText kRollback{"Kanał aktualizacji próbował cofnąć zaakceptowaną wersję.",
                                  "The update channel attempted to roll back an accepted version."};
inline constexpr BiText kInvalidManifest{"Nieprawidłowy manifest aktualizacji.",
                                         "Invalid update manifest."};
inline constexpr BiText kUnsupportedPlatform{"Nieobsługiwana platforma aktualizacji.",
                                             "Unsupported update platform."};
inline constexpr BiText kOutsideChannel{"Adres pliku nie należy do kanału aktualizacji Velmory.",
                                        "The file address is outside the Velmora update channel."};
inline constexpr BiText kInvalidSizeOrChecksum{"Nieprawidłowy rozmiar lub suma aktualizacji.",
                                               "Invalid update size or checksum."};
inline constexpr BiText kMixedPlatforms{"Dane platform aktualizacji są pomieszane.",
                                        "Update metadata mixes different platforms."};
inline constexpr BiText kAndroidDataMissing{
    "Brakuje prawidłowych danych podpisu lub zgodności Androida.",
    "Valid Android signature or compatibility information is missing."};
inline constexpr BiText kPackageMismatch{
    "Pakiet nie odpowiada kanałowi tego urządzenia.",
    "The package does not match this device's update channel."};
inline constexpr BiText kOfferExpired{
    "Informacja o aktualizacji wygasła. Sprawdź ponownie dostępność.",
    "Update metadata has expired. Check for updates again."};
inline constexpr BiText kNoFileForDevice{"To wydanie nie ma pliku dla tego urządzenia.",
                                         "This release has no file for this device."};

// Updater service.
inline constexpr BiText kInvalidChannel{"Nieprawidłowy kanał aktualizacji.",
                                        "Invalid update channel."};
inline constexpr BiText kInvalidConfiguration{"Nieprawidłowa konfiguracja aktualizacji.",
                                              "Invalid update configuration."};
// Names the system the program runs on.
inline constexpr BiText kUpdaterUnavailable{"Aktualizator systemu Linux jest niedostępny.",
                                            "The Linux updater is unavailable."};
inline constexpr BiText kUpdaterRejected{"Aktualizator odrzucił informacje o wydaniu.",
                                         "The updater rejected the release metadata."};
inline constexpr BiText kNotNewer{"To wydanie nie jest nowszą aktualizacją.",
                                  "This release is not a newer update."};
inline constexpr BiText kInstallerMetadataMismatch{
    "Dane instalatora nie odpowiadają zatwierdzonej aktualizacji.",
    "The installer metadata does not match the approved update."};

// Preferences.
inline constexpr BiText kCannotLocateSettings{"Nie można odnaleźć ustawień aktualizacji.",
                                              "Cannot locate update settings."};
inline constexpr BiText kInvalidDirectory{"Nieprawidłowy katalog aktualizacji.",
                                          "Invalid update directory."};
inline constexpr BiText kCannotSaveSettings{"Nie można zapisać ustawień aktualizacji.",
                                            "Cannot save update settings."};
inline constexpr BiText kInvalidSettings{"Nieprawidłowe ustawienia aktualizacji.",
                                         "Invalid update settings."};
inline constexpr BiText kCannotPersistSettings{"Nie można utrwalić ustawień aktualizacji.",
                                               "Cannot persist update settings."};
inline constexpr BiText kInvalidFile{"Nieprawidłowy plik aktualizacji.", "Invalid update file."};
inline constexpr BiText kCannotReadFile{"Nie można odczytać pliku aktualizacji.",
                                        "Cannot read the update file."};
inline constexpr BiText kCannotReadHistory{
    "Nie można odczytać historii aktualizacji. Poczta pozostaje dostępna.",
    "Cannot read update history. Your mail remains available."};
inline constexpr BiText kInvalidHistory{
    "Historia aktualizacji jest nieprawidłowa. Poczta pozostaje dostępna.",
    "Update history is invalid. Your mail remains available."};

// Download.
inline constexpr BiText kCheckFirst{"Najpierw sprawdź dostępność aktualizacji.",
                                    "Check for updates first."};
inline constexpr BiText kDownloadInterrupted{"Pobieranie aktualizacji zostało przerwane.",
                                             "The update download was interrupted."};
inline constexpr BiText kCannotLocateCache{"Nie można odnaleźć pamięci aktualizacji.",
                                           "Cannot locate the update cache."};
inline constexpr BiText kCannotPrepareDownload{"Nie można przygotować pobierania aktualizacji.",
                                               "Cannot prepare the update download."};
inline constexpr BiText kCannotReadCache{"Nie można odczytać pamięci aktualizacji.",
                                         "Cannot read the update cache."};
inline constexpr BiText kCannotPrepareFile{"Nie można przygotować pliku aktualizacji.",
                                           "Cannot prepare the update file."};
inline constexpr BiText kSizeMismatch{
    "Rozmiar pliku na serwerze nie odpowiada podpisanej aktualizacji.",
    "The file size on the server does not match the signed update."};
inline constexpr BiText kCannotPersistFile{
    "Nie można utrwalić pliku aktualizacji. Sprawdź wolne miejsce.",
    "Cannot persist the update file. Check available disk space."};
inline constexpr BiText kCannotPrepareDownloaded{"Nie można przygotować pobranej aktualizacji.",
                                                 "Cannot prepare the downloaded update."};
inline constexpr BiText kInvalidFileLimits{"Nieprawidłowe granice pliku aktualizacji.",
                                           "Invalid update file limits."};
inline constexpr BiText kServerFileTooLarge{"Serwer przesłał zbyt duży plik aktualizacji.",
                                            "The server sent an update file that is too large."};
inline constexpr BiText kSizeExceeded{"Przekroczono rozmiar aktualizacji.",
                                      "The update size was exceeded."};
inline constexpr BiText kCannotSaveFile{
    "Nie można zapisać pliku aktualizacji. Sprawdź wolne miejsce.",
    "Cannot save the update file. Check available disk space."};
inline constexpr BiText kIncompleteOrChecksum{
    "Pobrany plik jest niepełny lub ma nieprawidłową sumę SHA-256.",
    "The downloaded file is incomplete or has an invalid SHA-256 checksum."};
inline constexpr BiText kCannotLocateDownloaded{"Nie można odnaleźć pobranej aktualizacji.",
                                                "Cannot locate the downloaded update."};
inline constexpr BiText kDownloadedIncomplete{"Pobrana aktualizacja jest niepełna.",
                                              "The downloaded update is incomplete."};
inline constexpr BiText kInstallerMismatch{
    "Instalator nie odpowiada rozmiarowi i sumie zatwierdzonego wydania.",
    "The installer does not match the size and checksum of the approved release."};
inline constexpr BiText kInstallerSignatureMismatch{
    "Podpis instalatora nie odpowiada wersji aktualizacji.",
    "The installer signature does not match the update version."};
inline constexpr BiText kInstallStarted{
    "Instalacja została rozpoczęta i nie można jej teraz przerwać.",
    "Installation has started and cannot be cancelled now."};

// Installation.
inline constexpr BiText kDownloadFirst{"Najpierw pobierz aktualizację.",
                                       "Download the update first."};
inline constexpr BiText kVerificationInterrupted{"Sprawdzanie instalatora zostało przerwane.",
                                                 "Installer verification was interrupted."};
inline constexpr BiText kCouldNotStartInstaller{
    "Nie udało się uruchomić instalatora aktualizacji. Twoja poczta pozostaje dostępna.",
    "Could not start the update installer. Your mail remains available."};

// The main window check.
inline constexpr BiText kMainWindowOnly{"Aktualizacje są dostępne w głównym oknie Velmory.",
                                        "Updates are available in Velmora's main window."};
inline constexpr BiText kCannotVerifyWindow{"Nie można potwierdzić okna aktualizacji.",
                                            "Cannot verify the update window."};
inline constexpr BiText kLocalWindowOnly{"Aktualizacje wymagają lokalnego okna Velmory.",
                                         "Updates require a local Velmora window."};

// The progress window and its actions.
inline constexpr BiText kProgressWindowTitle{"Velmora — aktualizacja", "Velmora — update"};
// kProgressWindowTitle above is the one BiText left out of kRecordErrors; it is a title, not an
// error. show_progress_window words it only when it first builds the window, and the window then
// stays, so a later language change leaves the title as first worded.
inline constexpr BiText kProgressWindowOnly{"To działanie wymaga okna aktualizacji Velmory.",
                                            "This action requires Velmora's update window."};
// check_update_attempt returns this when the status record's runId differs from the given run id
// or its status is not the expected phase. For example, the right run id with a phase that has
// already moved on gets this text.
inline constexpr BiText kAttemptNotCurrent{"Ta próba aktualizacji nie jest już aktualna.",
                                           "This update attempt is no longer current."};
inline constexpr BiText kCannotRetryNow{"Nie można teraz ponowić tej operacji.",
                                        "This operation cannot be retried now."};
inline constexpr BiText kActionUnavailable{"To działanie aktualizacji jest niedostępne.",
                                           "This update action is unavailable."};
// open_update_progress_window returns this first when the app is exiting, before the event-loop
// test and before taking the window lock. The English-only kUpdateWindowUnavailable below is its
// answer on the event-loop thread and for a poisoned window lock. Because it is not a BiText, it
// cannot be part of kRecordErrors.
inline constexpr BiText kSavingBeforeQuitting{"Velmora zapisuje dane przed zakończeniem.",
                                              "Velmora is saving data before quitting."};
// English in both languages.
inline constexpr std::string_view kUpdateWindowUnavailable = "The update window is unavailable.";

// Every text above that the status record's error may hold. The record keeps
// an error as worded when it arose; each read words a listed one again in the
// language of the moment, so that a language change reaches a standing error.
// A new error text belongs here too.
inline constexpr BiText kRecordErrors[] = {
    kStatusUnavailable,
    kAlreadyInstalling,
    kWaitForCurrent,
    kInvalidAppVersion,
    kCannotPrepareConnection,
    kCannotConnect,
    kInvalidServerFile,
    kEncodingChanged,
    kReadInterrupted,
    kFileTooLarge,
    kCheckInterrupted,
    kKeyUnavailable,
    kInvalidKey,
    kSignatureTooLarge,
    kInvalidSignatureFormat,
    kSignatureInvalid,
    kInvalidManifestSignature,
    kSignedVersionMismatch,
    kInvalidFileSignature,
    kDownloadedSignatureInvalid,
    kManifestTooLarge,
    kInvalidMetadataFormat,
    kNotBetaChannel,
    kInvalidVersion,
    kInvalidDate,
    kInvalidExpiry,
    kExpiredOrBadDate,
    kManifestLimits,
    kOlderMetadata,
    kRollback,
    kInvalidManifest,
    kUnsupportedPlatform,
    kOutsideChannel,
    kInvalidSizeOrChecksum,
    kMixedPlatforms,
    kAndroidDataMissing,
    kPackageMismatch,
    kOfferExpired,
    kNoFileForDevice,
    kInvalidChannel,
    kInvalidConfiguration,
    kUpdaterUnavailable,
    kUpdaterRejected,
    kNotNewer,
    kInstallerMetadataMismatch,
    kCannotLocateSettings,
    kInvalidDirectory,
    kCannotSaveSettings,
    kInvalidSettings,
    kCannotPersistSettings,
    kInvalidFile,
    kCannotReadFile,
    kCannotReadHistory,
    kInvalidHistory,
    kCheckFirst,
    kDownloadInterrupted,
    kCannotLocateCache,
    kCannotPrepareDownload,
    kCannotReadCache,
    kCannotPrepareFile,
    kSizeMismatch,
    kCannotPersistFile,
    kCannotPrepareDownloaded,
    kInvalidFileLimits,
    kServerFileTooLarge,
    kSizeExceeded,
    kCannotSaveFile,
    kIncompleteOrChecksum,
    kCannotLocateDownloaded,
    kDownloadedIncomplete,
    kInstallerMismatch,
    kInstallerSignatureMismatch,
    kInstallStarted,
    kDownloadFirst,
    kVerificationInterrupted,
    kCouldNotStartInstaller,
    kMainWindowOnly,
    kCannotVerifyWindow,
    kLocalWindowOnly,
    kProgressWindowOnly,
    kAttemptNotCurrent,
    kCannotRetryNow,
    kActionUnavailable,
    kSavingBeforeQuitting,
};

}  // namespace velmora::app_updates::texts
