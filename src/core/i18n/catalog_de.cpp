// The German message catalogue.
#include "core/i18n/catalog.hpp"

namespace holvane_core::i18n::de {

// A text's place in this list is its entry number; the numbers beside the texts are labels that
// the compiler does not check. Words in braces are filled in at run time and must keep their
// spelling, though they may move within the sentence, as in "{name} entfernen". German has no
// separate few form, so the middle text of each triple repeats the last: 1 day gives "vor 1 Tag",
// 3 days "vor 3 Tagen". constinit guarantees that the table is ready before any code runs, and the
// header's extern declaration makes this const visible to other source files.
constinit const Catalog CATALOG = make_catalog({
    "Smartphone koppeln",  // 0 pairing_title
    "Öffnen Sie Holvane auf Ihrem Android-Smartphone, tippen Sie auf „QR‑Code scannen“ und richten Sie die Kamera auf diesen Code.",  // 1 pairing_instruction
    "Kein Netzwerk",  // 2 no_network
    "Ihr Smartphone muss ebenfalls mit {ssid} verbunden sein. Der Code ändert sich jede Minute, sodass nur jemand direkt an diesem Computer koppeln kann.",  // 3 network_hint_ssid
    "Ihr Smartphone muss ebenfalls mit demselben WLAN verbunden sein. Der Code ändert sich jede Minute, sodass nur jemand direkt an diesem Computer koppeln kann.",  // 4 network_hint_same_wifi
    "WLAN: {ssid}",  // 5 network_wifi
    "Lokales Netzwerk: {ip}",  // 6 network_local
    "Neuer Code in {time}",  // 7 code_countdown
    "Verbunden",  // 8 status_connected
    "Offline",  // 9 status_offline
    "Offline · zuletzt gesehen {when}",  // 10 status_offline_seen
    "Pausiert · Datenträger voll",  // 11 status_paused_disk_full
    "Abgelaufen · neu koppeln",  // 12 status_expired
    "gerade eben",  // 13 just_now
    "am {date}",  // 14 on_date
    "Android {version} · {when} gekoppelt",  // 15 device_subtitle
    "heute",  // 16 today
    "Größe unbekannt",  // 17 size_unknown
    "Wird gemessen…",  // 18 measuring
    "Nicht verfügbar",  // 19 not_available
    "Ordner {name}",  // 20 folder_named
    "{name} entfernen",  // 21 remove_named
    "Ordner für {name} auswählen",  // 22 choose_folder_for
    "Ordner {name} öffnen",  // 23 open_folder_named
    "Ordner kann nicht geöffnet werden",  // 24 open_folder_failed_title
    "Holvane konnte {name} nicht im Dateimanager anzeigen. Der Ordner wurde möglicherweise verschoben oder gelöscht, oder sein Laufwerk ist nicht angeschlossen.",  // 25 open_folder_failed_body
    "Einen Ordner für {name} auswählen",  // 26 choose_folder_dialog_title
    "{name} entfernen?",  // 27 remove_confirm_title
    "{name} zulassen?",  // 28 pair_confirm_title
    "{model} · Android {version}. Lassen Sie das Gerät nur zu, wenn Ihr Smartphone diesen Code anzeigt.",  // 29 pair_confirm_body
    "Ein anderes Gerät namens {name} ist bereits gekoppelt.",  // 30 pair_name_warning
    "Zulassen",  // 31 allow_label
    "Ablehnen",  // 32 deny_label
    "Auf diesem Computer sind nur noch {free} frei. Der Empfang von {names} ist pausiert, bis Sie Speicherplatz freigeben. Bis dahin bleiben die Dateien auf dem Smartphone.",  // 33 disk_full_body
    "{size} belegt",  // 34 disk_used
    "{free} von {total} frei",  // 35 disk_free_of_total
    "Datenträger zu {percent} voll",  // 36 disk_percent_full
    "{rest}, {next}",  // 37 join_next
    "{rest} und {last}",  // 38 join_last
    "Version {version}",  // 39 version
    "Holvane öffnen",  // 40 tray_open
    "Info",  // 41 tray_about
    "Beenden",  // 42 tray_quit
    "Netzwerk",  // 43 network_label
    "Android-App herunterladen",  // 44 play_title
    "Scannen Sie den Code mit der Kamera Ihres Smartphones, um Google Play zu öffnen.",  // 45 play_body
    "QR‑Code mit Link zu Holvane bei Google Play",  // 46 play_qr_label
    "Im Browser öffnen",  // 47 open_in_browser_label
    "Abbrechen",  // 48 cancel_label
    "Kopplung",  // 49 pairing_label
    "Zurück zu den Geräten",  // 50 back_to_devices_label
    "QR‑Code zum Koppeln",  // 51 pairing_qr_label
    "Jetzt erneuern",  // 52 renew_now_label
    "Code kopieren",  // 53 copy_code_label
    "Code kopiert",  // 54 code_copied_label
    "Smartphone",  // 55 phone_label
    "Tablet",  // 56 tablet_label
    "Ordnergröße",  // 57 folder_size_label
    "Kein Download-Ordner",  // 58 no_folder_title
    "Dateien dieses Geräts bleiben auf dem Gerät, bis Sie auswählen, wo sie gespeichert werden sollen.",  // 59 no_folder_body
    "Ordner auswählen",  // 60 choose_folder_label
    "Geräte",  // 61 devices_title
    "Nicht genügend Speicherplatz",  // 62 disk_full_title
    "Erneut prüfen",  // 63 check_again_label
    "Archivierung fehlgeschlagen",  // 64 archive_failed_title
    "Die Dateien von {names} konnten nicht archiviert werden. Aus dem Ordner wurde nichts gelöscht. Holvane versucht es innerhalb einer Stunde erneut.",  // 65 archive_failed_body
    "Keine gekoppelten Geräte. Fügen Sie eines hinzu, um Dateien zu empfangen.",  // 66 no_devices_text
    "Gerät hinzufügen",  // 67 add_device_label
    "Es sendet dann keine Dateien mehr hierher und muss einen neuen Code scannen, um wieder gekoppelt zu werden. Bereits gespeicherte Dateien bleiben in ihrem Ordner.",  // 68 remove_body
    "Entfernen",  // 69 remove_label
    "Holvane beenden?",  // 70 quit_title
    "Smartphones können keine Dateien senden, solange Holvane nicht läuft.",  // 71 quit_body
    "Beenden",  // 72 quit_label
    "Über Holvane",  // 73 about_title
    "Empfängt Dateien von Ihren Smartphones über das lokale WLAN.",  // 74 about_blurb
    "Schließen",  // 75 close_label
    "OK",  // 76 ok_label
    "Sprache",  // 77 language_title
    "Sprache: {language}",  // 78 language_current
    "Sprachen durchsuchen",  // 79 search_placeholder
    "Suche löschen",  // 80 clear_search_label
    "Systemsprache",  // 81 system_language_label
    "Sprachen",  // 82 languages_heading
    "Ergebnisse",  // 83 results_heading
    "Nicht in der Liste? Bei jeder anderen Systemsprache erscheint Holvane auf Englisch.",  // 84 language_footnote
    "Keine Sprache passt zu „{query}“",  // 85 no_language_matches
    "Holvane ist in 11 Sprachen verfügbar. Bei jeder anderen Systemsprache erscheint es auf Englisch.",  // 86 no_match_body
    "Alle Sprachen anzeigen",  // 87 show_all_languages_label
    "Holvane empfängt Dateien von Ihren Smartphones über das lokale WLAN.",  // 88 product_blurb
    "Pfade zu lang",  // 89 too_long_title
    "Pfade anzeigen",  // 90 show_paths
    "Pfade ausblenden",  // 91 hide_paths
    "Pfade von {name} anzeigen",  // 92 show_paths_of
    "Pfade von {name} ausblenden",  // 93 hide_paths_of
    "Ausblenden",  // 94 dismiss_label
    "Für {name} ausblenden",  // 95 dismiss_for
    "Dieser Computer: {tag}",  // 96 this_computer
    "Anderen Ordner auswählen",  // 97 folder_refused_title
    "{name} enthält das Programm oder die Daten von Holvane selbst. Ein Smartphone könnte dort Dateien speichern, die auf diesem Computer ausgeführt werden.",  // 98 folder_holds_app_files
    "Holvane kann keine Dateien in {name} speichern.",  // 99 folder_not_writable
    "{name} kann nicht als Download-Ordner verwendet werden.",  // 100 folder_unusable
    "Wird empfangen · noch {count} Datei",  // 101 receiving_files_left_one
    "Wird empfangen · noch {count} Dateien",  // 102 receiving_files_left_few
    "Wird empfangen · noch {count} Dateien",  // 103 receiving_files_left_other
    "vor {count} Min.",  // 104 minutes_ago_one
    "vor {count} Min.",  // 105 minutes_ago_few
    "vor {count} Min.",  // 106 minutes_ago_other
    "vor {count} Std.",  // 107 hours_ago_one
    "vor {count} Std.",  // 108 hours_ago_few
    "vor {count} Std.",  // 109 hours_ago_other
    "vor {count} Tag",  // 110 days_ago_one
    "vor {count} Tagen",  // 111 days_ago_few
    "vor {count} Tagen",  // 112 days_ago_other
    "{count} Gerät",  // 113 device_count_one
    "{count} Geräte",  // 114 device_count_few
    "{count} Geräte",  // 115 device_count_other
    "{count} online",  // 116 online_count_one
    "{count} online",  // 117 online_count_few
    "{count} online",  // 118 online_count_other
    "{count} Sprache",  // 119 language_count_one
    "{count} Sprachen",  // 120 language_count_few
    "{count} Sprachen",  // 121 language_count_other
    "{count} Datei von {name} wurde nicht gespeichert, weil ihr Pfad auf diesem Computer zu lang wäre. Benennen Sie sie um oder verschieben Sie sie auf dem Smartphone in einen Ordner mit kürzerem Pfad, oder wählen Sie einen Download-Ordner mit kürzerem Pfad.",  // 122 too_long_message_one
    "{count} Dateien von {name} wurden nicht gespeichert, weil ihre Pfade auf diesem Computer zu lang wären. Benennen Sie sie um oder verschieben Sie sie auf dem Smartphone in einen Ordner mit kürzerem Pfad, oder wählen Sie einen Download-Ordner mit kürzerem Pfad.",  // 123 too_long_message_few
    "{count} Dateien von {name} wurden nicht gespeichert, weil ihre Pfade auf diesem Computer zu lang wären. Benennen Sie sie um oder verschieben Sie sie auf dem Smartphone in einen Ordner mit kürzerem Pfad, oder wählen Sie einen Download-Ordner mit kürzerem Pfad.",  // 124 too_long_message_other
    "und {count} weiterer",  // 125 and_more_one
    "und {count} weitere",  // 126 and_more_few
    "und {count} weitere",  // 127 and_more_other
    "Jan.",  // 128 month_jan
    "Feb.",  // 129 month_feb
    "März",  // 130 month_mar
    "Apr.",  // 131 month_apr
    "Mai",  // 132 month_may
    "Juni",  // 133 month_jun
    "Juli",  // 134 month_jul
    "Aug.",  // 135 month_aug
    "Sept.",  // 136 month_sep
    "Okt.",  // 137 month_oct
    "Nov.",  // 138 month_nov
    "Dez.",  // 139 month_dec
});

}  // namespace holvane_core::i18n::de
