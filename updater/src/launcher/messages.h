#pragma once
// Every text the launcher itself shows or logs. Log lines are German; only the
// message boxes of the installed launcher have English forms.

#include <cstdint>
#include <string>
#include <string_view>

namespace kbo::launcher {

inline constexpr std::string_view k_product_name = "Kelto Brimle Oskavane";
inline constexpr std::string_view k_log_header = "Kelto Brimle Oskavane\n";

// Message boxes: English and German forms ({} is the rendered error where it appears).
inline constexpr std::string_view k_box_lock_en =
    "The game is already running or could not be started. Check launcher.log for details.";
inline constexpr std::string_view k_box_lock_de = "Start nicht möglich. {}";
inline constexpr std::string_view k_box_launch_failed_en =
    "Game launch failed. Check your server connection. See launcher.log for details.";
inline constexpr std::string_view k_box_report_en =
    "Unable to start the game. Check your update connection. See launcher.log for details.";

// Log lines.
inline constexpr std::string_view k_log_active_damaged = "Aktive Version beschädigt: {}";
inline constexpr std::string_view k_log_prepare_checks = "Signierter Launcher v{} prüft auf Updates.";
inline constexpr std::string_view k_log_update_not_taken = "Update nicht übernommen: {}";
inline constexpr std::string_view k_log_update_taken_over = "Updateprüfung wird vom Startprogramm übernommen: {}";
inline constexpr std::string_view k_log_install_only_done = "Version {} geprüft und bereitgestellt.";
inline constexpr std::string_view k_log_candidate_rejected = "Version {} abgewiesen: {}";
inline constexpr std::string_view k_log_play_starts = "Signierter Launcher v{} startet das Spiel.";
inline constexpr std::string_view k_log_ended_unconnected = "Spiel ohne Verbindung beendet (Code {}).";
inline constexpr std::string_view k_log_start_failed = "Start von Version {} fehlgeschlagen: {}";
inline constexpr std::string_view k_log_launch_failed =
    "Spielstart fehlgeschlagen. Bitte die Serververbindung prüfen. Details stehen in launcher.log.";
inline constexpr std::string_view k_log_confirmed = "Version {} nach Serververbindung bestätigt.";
inline constexpr std::string_view k_log_prune_failed = "Alte Versionen konnten nicht entfernt werden: {}";
inline constexpr std::string_view k_log_game_ended = "Spiel beendet (Code {}).";
inline constexpr std::string_view k_log_report = "Start fehlgeschlagen. {}";

// Error messages of the launcher's own sequences.
inline constexpr std::string_view k_token_missing = "Startkennung fehlt.";
inline constexpr std::string_view k_token_invalid = "Ungültige Startkennung.";
inline constexpr std::string_view k_not_in_installation = "Launcher gehört nicht zur Installation.";
inline constexpr std::string_view k_outdated_launcher = "Veralteter Launcher.";
inline constexpr std::string_view k_prepare_aborted = "Launcher-Updateprüfung abgebrochen (Code {}).";
inline constexpr std::string_view k_launcher_start_failed = "Launcher konnte nicht gestartet werden.";
inline constexpr std::string_view k_no_confirmation = "Keine Startbestätigung (Code {}).";
inline constexpr std::string_view k_no_verified_version =
    "Keine geprüfte Spielversion verfügbar. Bitte die Updateverbindung prüfen. Details stehen in launcher.log.";
inline constexpr std::string_view k_install_incomplete = "Installation unvollständig. Bitte die Verbindung prüfen.";
inline constexpr std::string_view k_activation_failed = "Version konnte nicht aktiviert werden.";
inline constexpr std::string_view k_invalid_ready_path = "Ungültige Startbestätigung.";
inline constexpr std::string_view k_invalid_game_address = "Ungültige Spieladresse";
inline constexpr std::string_view k_game_start_failed = "Spiel konnte nicht gestartet werden.";

// A process exit code as the log shows it: the 32-bit value read as signed.
inline std::string render_code(uint32_t code) { return std::to_string(static_cast<int32_t>(code)); }

}  // namespace kbo::launcher
