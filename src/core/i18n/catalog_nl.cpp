// The Dutch message catalogue.
#include "core/i18n/catalog.hpp"

namespace holvane_core::i18n::nl {

// Supplies the Dutch interface texts by position: the entry number is the only link between a text
// and its use, so inserting, dropping or reordering a line shifts each text after it. The
// constinit keyword makes the build fail unless the table can be initialised at compile time.
// Placeholders such as {ssid} are matched by exact spelling, so they stay untranslated. Entries
// 101 to 127 are plural triples in the order one, few, other; plural_form returns One for 1 and
// Other for the rest in Dutch, so the few text merely repeats other. Entry 86 spells out the
// language count, 11, by hand.
constinit const Catalog CATALOG = make_catalog({
    "Koppel je telefoon",  // 0 pairing_title
    "Open Holvane op je Android-telefoon, tik op ‘QR-code scannen’ en richt de camera hierop.",  // 1 pairing_instruction
    "Geen netwerk",  // 2 no_network
    "Je telefoon moet ook verbonden zijn met {ssid}. De code verandert elke minuut, zodat alleen iemand bij deze computer kan koppelen.",  // 3 network_hint_ssid
    "Je telefoon moet ook verbonden zijn met hetzelfde wifinetwerk. De code verandert elke minuut, zodat alleen iemand bij deze computer kan koppelen.",  // 4 network_hint_same_wifi
    "Wifinetwerk: {ssid}",  // 5 network_wifi
    "Lokaal netwerk: {ip}",  // 6 network_local
    "Nieuwe code over {time}",  // 7 code_countdown
    "Verbonden",  // 8 status_connected
    "Offline",  // 9 status_offline
    "Offline · laatst gezien {when}",  // 10 status_offline_seen
    "Gepauzeerd · schijf vol",  // 11 status_paused_disk_full
    "Verlopen · opnieuw koppelen",  // 12 status_expired
    "zojuist",  // 13 just_now
    "op {date}",  // 14 on_date
    "Android {version} · {when} gekoppeld",  // 15 device_subtitle
    "vandaag",  // 16 today
    "Grootte onbekend",  // 17 size_unknown
    "Meten…",  // 18 measuring
    "Niet beschikbaar",  // 19 not_available
    "Map {name}",  // 20 folder_named
    "{name} verwijderen",  // 21 remove_named
    "Map kiezen voor {name}",  // 22 choose_folder_for
    "Map {name} openen",  // 23 open_folder_named
    "Kan de map niet openen",  // 24 open_folder_failed_title
    "Holvane kon {name} niet tonen in de bestandsbeheerder. De map is mogelijk verplaatst of verwijderd, of de schijf ervan is niet aangesloten.",  // 25 open_folder_failed_body
    "Kies een map voor {name}",  // 26 choose_folder_dialog_title
    "{name} verwijderen?",  // 27 remove_confirm_title
    "{name} toestaan?",  // 28 pair_confirm_title
    "{model} · Android {version}. Sta dit alleen toe als je telefoon deze code toont.",  // 29 pair_confirm_body
    "Er is al een ander apparaat met de naam {name} gekoppeld.",  // 30 pair_name_warning
    "Toestaan",  // 31 allow_label
    "Weigeren",  // 32 deny_label
    "Er is nog maar {free} vrij op deze computer. Ontvangen van {names} is gepauzeerd totdat je ruimte vrijmaakt. Bestanden blijven intussen op de telefoon.",  // 33 disk_full_body
    "{size} gebruikt",  // 34 disk_used
    "{free} vrij van {total}",  // 35 disk_free_of_total
    "Schijf {percent} vol",  // 36 disk_percent_full
    "{rest}, {next}",  // 37 join_next
    "{rest} en {last}",  // 38 join_last
    "Versie {version}",  // 39 version
    "Holvane openen",  // 40 tray_open
    "Over",  // 41 tray_about
    "Afsluiten",  // 42 tray_quit
    "Netwerk",  // 43 network_label
    "Download de Android-app",  // 44 play_title
    "Scan met de camera van je telefoon om Google Play te openen.",  // 45 play_body
    "QR-code die naar Holvane op Google Play leidt",  // 46 play_qr_label
    "Openen in browser",  // 47 open_in_browser_label
    "Annuleren",  // 48 cancel_label
    "Koppelen",  // 49 pairing_label
    "Terug naar apparaten",  // 50 back_to_devices_label
    "QR-code om te koppelen",  // 51 pairing_qr_label
    "Nu vernieuwen",  // 52 renew_now_label
    "Code kopiëren",  // 53 copy_code_label
    "Code gekopieerd",  // 54 code_copied_label
    "Telefoon",  // 55 phone_label
    "Tablet",  // 56 tablet_label
    "Mapgrootte",  // 57 folder_size_label
    "Geen downloadmap",  // 58 no_folder_title
    "Bestanden van dit apparaat blijven op het apparaat staan tot je kiest waar ze worden opgeslagen.",  // 59 no_folder_body
    "Map kiezen",  // 60 choose_folder_label
    "Apparaten",  // 61 devices_title
    "Onvoldoende schijfruimte",  // 62 disk_full_title
    "Opnieuw controleren",  // 63 check_again_label
    "Archiveren mislukt",  // 64 archive_failed_title
    "De bestanden van {names} konden niet worden gearchiveerd. Er is niets uit de map verwijderd. Holvane probeert het binnen een uur opnieuw.",  // 65 archive_failed_body
    "Geen gekoppelde apparaten. Voeg er een toe om bestanden te ontvangen.",  // 66 no_devices_text
    "Apparaat toevoegen",  // 67 add_device_label
    "Het stuurt dan geen bestanden meer hierheen en moet een nieuwe code scannen om opnieuw te koppelen. Bestanden die al zijn opgeslagen, blijven in hun map.",  // 68 remove_body
    "Verwijderen",  // 69 remove_label
    "Holvane afsluiten?",  // 70 quit_title
    "Telefoons kunnen geen bestanden sturen als Holvane niet actief is.",  // 71 quit_body
    "Afsluiten",  // 72 quit_label
    "Over Holvane",  // 73 about_title
    "Ontvangt bestanden van je telefoons via het lokale wifinetwerk.",  // 74 about_blurb
    "Sluiten",  // 75 close_label
    "OK",  // 76 ok_label
    "Taal",  // 77 language_title
    "Taal: {language}",  // 78 language_current
    "Talen zoeken",  // 79 search_placeholder
    "Zoekopdracht wissen",  // 80 clear_search_label
    "Systeemtaal",  // 81 system_language_label
    "Talen",  // 82 languages_heading
    "Resultaten",  // 83 results_heading
    "Staat je taal er niet bij? Bij elke andere systeemtaal gebruikt Holvane Engels.",  // 84 language_footnote
    "Geen taal gevonden voor “{query}”",  // 85 no_language_matches
    "Holvane is beschikbaar in 11 talen. Bij elke andere systeemtaal gebruikt het Engels.",  // 86 no_match_body
    "Alle talen tonen",  // 87 show_all_languages_label
    "Holvane ontvangt bestanden van je telefoons via het lokale wifinetwerk.",  // 88 product_blurb
    "Paden te lang",  // 89 too_long_title
    "Paden tonen",  // 90 show_paths
    "Paden verbergen",  // 91 hide_paths
    "Paden van {name} tonen",  // 92 show_paths_of
    "Paden van {name} verbergen",  // 93 hide_paths_of
    "Verbergen",  // 94 dismiss_label
    "Verbergen voor {name}",  // 95 dismiss_for
    "Deze computer: {tag}",  // 96 this_computer
    "Kies een andere map",  // 97 folder_refused_title
    "{name} bevat het programma of de gegevens van Holvane zelf. Een telefoon zou daar bestanden kunnen opslaan die op deze computer worden uitgevoerd.",  // 98 folder_holds_app_files
    "Holvane kan geen bestanden opslaan in {name}.",  // 99 folder_not_writable
    "{name} kan niet als downloadmap worden gebruikt.",  // 100 folder_unusable
    "Ontvangen · nog {count} bestand",  // 101 receiving_files_left_one
    "Ontvangen · nog {count} bestanden",  // 102 receiving_files_left_few
    "Ontvangen · nog {count} bestanden",  // 103 receiving_files_left_other
    "{count} min geleden",  // 104 minutes_ago_one
    "{count} min geleden",  // 105 minutes_ago_few
    "{count} min geleden",  // 106 minutes_ago_other
    "{count} uur geleden",  // 107 hours_ago_one
    "{count} uur geleden",  // 108 hours_ago_few
    "{count} uur geleden",  // 109 hours_ago_other
    "{count} dag geleden",  // 110 days_ago_one
    "{count} dagen geleden",  // 111 days_ago_few
    "{count} dagen geleden",  // 112 days_ago_other
    "{count} apparaat",  // 113 device_count_one
    "{count} apparaten",  // 114 device_count_few
    "{count} apparaten",  // 115 device_count_other
    "{count} online",  // 116 online_count_one
    "{count} online",  // 117 online_count_few
    "{count} online",  // 118 online_count_other
    "{count} taal",  // 119 language_count_one
    "{count} talen",  // 120 language_count_few
    "{count} talen",  // 121 language_count_other
    "{count} bestand van {name} is niet opgeslagen omdat het pad op deze computer te lang zou worden. Wijzig de naam of verplaats het op de telefoon naar een map met een korter pad, of kies een downloadmap met een korter pad.",  // 122 too_long_message_one
    "{count} bestanden van {name} zijn niet opgeslagen omdat de paden op deze computer te lang zouden worden. Wijzig de namen of verplaats ze op de telefoon naar een map met een korter pad, of kies een downloadmap met een korter pad.",  // 123 too_long_message_few
    "{count} bestanden van {name} zijn niet opgeslagen omdat de paden op deze computer te lang zouden worden. Wijzig de namen of verplaats ze op de telefoon naar een map met een korter pad, of kies een downloadmap met een korter pad.",  // 124 too_long_message_other
    "en nog {count}",  // 125 and_more_one
    "en nog {count}",  // 126 and_more_few
    "en nog {count}",  // 127 and_more_other
    "jan.",  // 128 month_jan
    "feb.",  // 129 month_feb
    "mrt.",  // 130 month_mar
    "apr.",  // 131 month_apr
    "mei",  // 132 month_may
    "jun.",  // 133 month_jun
    "jul.",  // 134 month_jul
    "aug.",  // 135 month_aug
    "sep.",  // 136 month_sep
    "okt.",  // 137 month_oct
    "nov.",  // 138 month_nov
    "dec.",  // 139 month_dec
});

}  // namespace holvane_core::i18n::nl
