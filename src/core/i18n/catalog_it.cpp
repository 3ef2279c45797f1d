// The Italian message catalogue.
#include "core/i18n/catalog.hpp"

namespace holvane_core::i18n::it {

// Provides the Italian texts of the interface as an immutable table produced by make_catalog. The
// list is purely positional: the first literal is message 0 and the last is message 139, matching
// the keys used by the Spanish and French tables. Run-time values enter through named slots in
// braces, so a translation can place them where Italian grammar wants them. Single messages fill
// positions 0 to 100, count-dependent ones 101 to 127, and abbreviated months the rest.
constinit const Catalog CATALOG = make_catalog({
    "Associa il telefono",  // 0 pairing_title
    "Apri Holvane sul tuo telefono Android, tocca “Scansiona codice QR” e punta la fotocamera qui.",  // 1 pairing_instruction
    "Nessuna rete",  // 2 no_network
    "Anche il telefono deve essere connesso a {ssid}. Il codice cambia ogni minuto, quindi solo chi si trova vicino a questo computer può associare un dispositivo.",  // 3 network_hint_ssid
    "Anche il telefono deve essere connesso alla stessa rete Wi\u2011Fi. Il codice cambia ogni minuto, quindi solo chi si trova vicino a questo computer può associare un dispositivo.",  // 4 network_hint_same_wifi
    "Rete Wi\u2011Fi: {ssid}",  // 5 network_wifi
    "Rete locale: {ip}",  // 6 network_local
    "Nuovo codice tra {time}",  // 7 code_countdown
    "Connesso",  // 8 status_connected
    "Offline",  // 9 status_offline
    "Offline · ultimo accesso: {when}",  // 10 status_offline_seen
    "In pausa · disco pieno",  // 11 status_paused_disk_full
    "Scaduto · associa di nuovo",  // 12 status_expired
    "proprio ora",  // 13 just_now
    "{date}",  // 14 on_date
    "Android {version} · associato {when}",  // 15 device_subtitle
    "oggi",  // 16 today
    "Dimensione sconosciuta",  // 17 size_unknown
    "Misurazione…",  // 18 measuring
    "Non disponibile",  // 19 not_available
    "Cartella {name}",  // 20 folder_named
    "Rimuovi {name}",  // 21 remove_named
    "Scegli la cartella per {name}",  // 22 choose_folder_for
    "Apri la cartella {name}",  // 23 open_folder_named
    "Impossibile aprire la cartella",  // 24 open_folder_failed_title
    "Holvane non è riuscito a mostrare {name} nel file manager. La cartella potrebbe essere stata spostata o eliminata, oppure la sua unità potrebbe non essere collegata.",  // 25 open_folder_failed_body
    "Scegli una cartella per {name}",  // 26 choose_folder_dialog_title
    "Rimuovere {name}?",  // 27 remove_confirm_title
    "Autorizzare {name}?",  // 28 pair_confirm_title
    "{model} · Android {version}. Autorizzalo solo se il tuo telefono mostra questo codice.",  // 29 pair_confirm_body
    "Un altro dispositivo chiamato {name} è già associato.",  // 30 pair_name_warning
    "Autorizza",  // 31 allow_label
    "Rifiuta",  // 32 deny_label
    "Spazio libero su questo computer: solo {free}. La ricezione da {names} è in pausa finché non liberi spazio. Nel frattempo i file restano sul telefono.",  // 33 disk_full_body
    "In uso: {size}",  // 34 disk_used
    "Spazio libero: {free} su {total}",  // 35 disk_free_of_total
    "Disco pieno al {percent}",  // 36 disk_percent_full
    "{rest}, {next}",  // 37 join_next
    "{rest} e {last}",  // 38 join_last
    "Versione {version}",  // 39 version
    "Apri Holvane",  // 40 tray_open
    "Informazioni",  // 41 tray_about
    "Esci",  // 42 tray_quit
    "Rete",  // 43 network_label
    "Scarica l’app Android",  // 44 play_title
    "Inquadra il codice con la fotocamera del telefono per aprire Google Play.",  // 45 play_body
    "Codice QR che rimanda a Holvane su Google Play",  // 46 play_qr_label
    "Apri nel browser",  // 47 open_in_browser_label
    "Annulla",  // 48 cancel_label
    "Associazione",  // 49 pairing_label
    "Torna ai dispositivi",  // 50 back_to_devices_label
    "Codice QR di associazione",  // 51 pairing_qr_label
    "Rinnova ora",  // 52 renew_now_label
    "Copia codice",  // 53 copy_code_label
    "Codice copiato",  // 54 code_copied_label
    "Telefono",  // 55 phone_label
    "Tablet",  // 56 tablet_label
    "Dimensione cartella",  // 57 folder_size_label
    "Nessuna cartella di download",  // 58 no_folder_title
    "I file di questo dispositivo restano in attesa sul dispositivo finché non scegli dove salvarli.",  // 59 no_folder_body
    "Scegli cartella",  // 60 choose_folder_label
    "Dispositivi",  // 61 devices_title
    "Spazio su disco insufficiente",  // 62 disk_full_title
    "Controlla di nuovo",  // 63 check_again_label
    "Archiviazione non riuscita",  // 64 archive_failed_title
    "Non è stato possibile archiviare i file di {names}. Non è stato eliminato nulla dalla cartella. Holvane riproverà entro un’ora.",  // 65 archive_failed_body
    "Nessun dispositivo associato. Aggiungine uno per iniziare a ricevere file.",  // 66 no_devices_text
    "Aggiungi dispositivo",  // 67 add_device_label
    "Smetterà di inviare file qui e, per essere associato di nuovo, dovrà scansionare un nuovo codice. I file già salvati restano nella loro cartella.",  // 68 remove_body
    "Rimuovi",  // 69 remove_label
    "Uscire da Holvane?",  // 70 quit_title
    "I telefoni non possono inviare file mentre Holvane non è in esecuzione.",  // 71 quit_body
    "Esci",  // 72 quit_label
    "Informazioni su Holvane",  // 73 about_title
    "Riceve file dai tuoi telefoni tramite la rete Wi\u2011Fi locale.",  // 74 about_blurb
    "Chiudi",  // 75 close_label
    "OK",  // 76 ok_label
    "Lingua",  // 77 language_title
    "Lingua: {language}",  // 78 language_current
    "Cerca lingue",  // 79 search_placeholder
    "Cancella ricerca",  // 80 clear_search_label
    "Lingua di sistema",  // 81 system_language_label
    "Lingue",  // 82 languages_heading
    "Risultati",  // 83 results_heading
    "Non è nell’elenco? Con qualsiasi altra lingua di sistema, Holvane appare in inglese.",  // 84 language_footnote
    "Nessuna lingua corrisponde a “{query}”",  // 85 no_language_matches
    "Holvane è disponibile in 11 lingue. Con qualsiasi altra lingua di sistema, appare in inglese.",  // 86 no_match_body
    "Mostra tutte le lingue",  // 87 show_all_languages_label
    "Holvane riceve file dai tuoi telefoni tramite la rete Wi\u2011Fi locale.",  // 88 product_blurb
    "Percorsi troppo lunghi",  // 89 too_long_title
    "Mostra percorsi",  // 90 show_paths
    "Nascondi percorsi",  // 91 hide_paths
    "Mostra i percorsi di {name}",  // 92 show_paths_of
    "Nascondi i percorsi di {name}",  // 93 hide_paths_of
    "Nascondi",  // 94 dismiss_label
    "Nascondi per {name}",  // 95 dismiss_for
    "Questo computer: {tag}",  // 96 this_computer
    "Scegli un’altra cartella",  // 97 folder_refused_title
    "{name} contiene il programma o i dati di Holvane. Un telefono potrebbe salvarvi file che verrebbero eseguiti su questo computer.",  // 98 folder_holds_app_files
    "Holvane non può salvare file in {name}.",  // 99 folder_not_writable
    "Impossibile usare {name} come cartella di download.",  // 100 folder_unusable
    "Ricezione · {count} file rimanente",  // 101 receiving_files_left_one
    "Ricezione · {count} file rimanenti",  // 102 receiving_files_left_few
    "Ricezione · {count} file rimanenti",  // 103 receiving_files_left_other
    "{count} min fa",  // 104 minutes_ago_one
    "{count} min fa",  // 105 minutes_ago_few
    "{count} min fa",  // 106 minutes_ago_other
    "{count} ora fa",  // 107 hours_ago_one
    "{count} ore fa",  // 108 hours_ago_few
    "{count} ore fa",  // 109 hours_ago_other
    "{count} giorno fa",  // 110 days_ago_one
    "{count} giorni fa",  // 111 days_ago_few
    "{count} giorni fa",  // 112 days_ago_other
    "{count} dispositivo",  // 113 device_count_one
    "{count} dispositivi",  // 114 device_count_few
    "{count} dispositivi",  // 115 device_count_other
    "{count} online",  // 116 online_count_one
    "{count} online",  // 117 online_count_few
    "{count} online",  // 118 online_count_other
    "{count} lingua",  // 119 language_count_one
    "{count} lingue",  // 120 language_count_few
    "{count} lingue",  // 121 language_count_other
    "{count} file di {name} non è stato salvato perché il suo percorso su questo computer sarebbe troppo lungo. Rinominalo o spostalo sul telefono in una cartella con un percorso più breve, oppure scegli una cartella di download con un percorso più breve.",  // 122 too_long_message_one
    "{count} file di {name} non sono stati salvati perché i loro percorsi su questo computer sarebbero troppo lunghi. Rinominali o spostali sul telefono in una cartella con un percorso più breve, oppure scegli una cartella di download con un percorso più breve.",  // 123 too_long_message_few
    "{count} file di {name} non sono stati salvati perché i loro percorsi su questo computer sarebbero troppo lunghi. Rinominali o spostali sul telefono in una cartella con un percorso più breve, oppure scegli una cartella di download con un percorso più breve.",  // 124 too_long_message_other
    "e {count} altro",  // 125 and_more_one
    "e altri {count}",  // 126 and_more_few
    "e altri {count}",  // 127 and_more_other
    "gen",  // 128 month_jan
    "feb",  // 129 month_feb
    "mar",  // 130 month_mar
    "apr",  // 131 month_apr
    "mag",  // 132 month_may
    "giu",  // 133 month_jun
    "lug",  // 134 month_jul
    "ago",  // 135 month_aug
    "set",  // 136 month_sep
    "ott",  // 137 month_oct
    "nov",  // 138 month_nov
    "dic",  // 139 month_dec
});

}  // namespace holvane_core::i18n::it
