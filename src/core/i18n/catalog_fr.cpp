// The French message catalogue.
#include "core/i18n/catalog.hpp"

namespace holvane_core::i18n::fr {

// Holds the French wording of the interface in a constant table that make_catalog builds from an
// ordered list of 140 literals. Position decides which message a literal becomes, and the trailing
// number and key are there for the reader, in step with the Spanish and Italian tables. The
// namespace fr lets the table share the name CATALOG with its counterparts. Plain messages come
// first, then the groups of three that vary with {count}, then the months. Much of the care here
// goes into French spacing, which is written as escapes because the characters look like ordinary
// spaces in an editor.
constinit const Catalog CATALOG = make_catalog({
    "Associez votre téléphone",  // 0 pairing_title
    "Ouvrez Holvane sur votre téléphone Android, touchez «\u00A0Scanner le code\u00A0QR\u00A0» et pointez l’appareil photo ici.",  // 1 pairing_instruction
    "Aucun réseau",  // 2 no_network
    "Votre téléphone doit aussi être connecté à {ssid}. Le code change chaque minute, donc seule une personne près de cet ordinateur peut associer un appareil.",  // 3 network_hint_ssid
    "Votre téléphone doit aussi être connecté au même réseau Wi\u2011Fi. Le code change chaque minute, donc seule une personne près de cet ordinateur peut associer un appareil.",  // 4 network_hint_same_wifi
    "Réseau Wi\u2011Fi\u00A0: {ssid}",  // 5 network_wifi
    "Réseau local\u00A0: {ip}",  // 6 network_local
    "Nouveau code dans {time}",  // 7 code_countdown
    "Connecté",  // 8 status_connected
    "Hors ligne",  // 9 status_offline
    "Hors ligne · vu {when}",  // 10 status_offline_seen
    "En pause · disque plein",  // 11 status_paused_disk_full
    "Expiré · associer à nouveau",  // 12 status_expired
    "à l’instant",  // 13 just_now
    "le {date}",  // 14 on_date
    "Android {version} · associé {when}",  // 15 device_subtitle
    "aujourd’hui",  // 16 today
    "Taille inconnue",  // 17 size_unknown
    "Mesure en cours…",  // 18 measuring
    "Non disponible",  // 19 not_available
    "Dossier {name}",  // 20 folder_named
    "Supprimer {name}",  // 21 remove_named
    "Choisir le dossier de {name}",  // 22 choose_folder_for
    "Ouvrir le dossier {name}",  // 23 open_folder_named
    "Impossible d’ouvrir le dossier",  // 24 open_folder_failed_title
    "Holvane n’a pas pu afficher {name} dans le gestionnaire de fichiers. Le dossier a peut-être été déplacé ou supprimé, ou son disque n’est peut-être pas connecté.",  // 25 open_folder_failed_body
    "Choisir un dossier pour {name}",  // 26 choose_folder_dialog_title
    "Supprimer {name}\u202F?",  // 27 remove_confirm_title
    "Autoriser {name}\u202F?",  // 28 pair_confirm_title
    "{model} · Android {version}. Autorisez-le uniquement si votre téléphone affiche ce code.",  // 29 pair_confirm_body
    "Un autre appareil nommé {name} est déjà associé.",  // 30 pair_name_warning
    "Autoriser",  // 31 allow_label
    "Refuser",  // 32 deny_label
    "Il ne reste que {free} d’espace libre sur cet ordinateur. La réception depuis {names} est suspendue jusqu’à ce que vous libériez de l’espace. En attendant, les fichiers restent sur le téléphone.",  // 33 disk_full_body
    "Utilisé\u00A0: {size}",  // 34 disk_used
    "Libre\u00A0: {free} sur {total}",  // 35 disk_free_of_total
    "Disque plein à {percent}",  // 36 disk_percent_full
    "{rest}, {next}",  // 37 join_next
    "{rest} et {last}",  // 38 join_last
    "Version {version}",  // 39 version
    "Ouvrir Holvane",  // 40 tray_open
    "À propos",  // 41 tray_about
    "Quitter",  // 42 tray_quit
    "Réseau",  // 43 network_label
    "Obtenir l’application Android",  // 44 play_title
    "Scannez avec l’appareil photo de votre téléphone pour ouvrir Google Play.",  // 45 play_body
    "Code\u00A0QR menant à Holvane sur Google Play",  // 46 play_qr_label
    "Ouvrir dans le navigateur",  // 47 open_in_browser_label
    "Annuler",  // 48 cancel_label
    "Association",  // 49 pairing_label
    "Retour aux appareils",  // 50 back_to_devices_label
    "Code\u00A0QR d’association",  // 51 pairing_qr_label
    "Renouveler",  // 52 renew_now_label
    "Copier le code",  // 53 copy_code_label
    "Code copié",  // 54 code_copied_label
    "Téléphone",  // 55 phone_label
    "Tablette",  // 56 tablet_label
    "Taille du dossier",  // 57 folder_size_label
    "Aucun dossier de téléchargement",  // 58 no_folder_title
    "Les fichiers de cet appareil y restent en attente jusqu’à ce que vous choisissiez où les enregistrer.",  // 59 no_folder_body
    "Choisir un dossier",  // 60 choose_folder_label
    "Appareils",  // 61 devices_title
    "Espace disque insuffisant",  // 62 disk_full_title
    "Vérifier à nouveau",  // 63 check_again_label
    "Échec de l’archivage",  // 64 archive_failed_title
    "Les fichiers de {names} n’ont pas pu être archivés. Rien n’a été supprimé du dossier. Holvane réessaiera d’ici une heure.",  // 65 archive_failed_body
    "Aucun appareil associé. Ajoutez-en un pour commencer à recevoir des fichiers.",  // 66 no_devices_text
    "Ajouter un appareil",  // 67 add_device_label
    "Il n’enverra plus de fichiers ici et devra scanner un nouveau code pour être associé à nouveau. Les fichiers déjà enregistrés restent dans leur dossier.",  // 68 remove_body
    "Supprimer",  // 69 remove_label
    "Quitter Holvane\u202F?",  // 70 quit_title
    "Les téléphones ne peuvent pas envoyer de fichiers tant que Holvane est fermé.",  // 71 quit_body
    "Quitter",  // 72 quit_label
    "À propos de Holvane",  // 73 about_title
    "Reçoit les fichiers de vos téléphones via le Wi\u2011Fi local.",  // 74 about_blurb
    "Fermer",  // 75 close_label
    "OK",  // 76 ok_label
    "Langue",  // 77 language_title
    "Langue\u00A0: {language}",  // 78 language_current
    "Rechercher une langue",  // 79 search_placeholder
    "Effacer la recherche",  // 80 clear_search_label
    "Langue du système",  // 81 system_language_label
    "Langues",  // 82 languages_heading
    "Résultats",  // 83 results_heading
    "Votre langue n’y figure pas\u202F? Avec toute autre langue du système, Holvane s’affiche en anglais.",  // 84 language_footnote
    "Aucune langue ne correspond à «\u00A0{query}\u00A0»",  // 85 no_language_matches
    "Holvane est disponible en 11 langues. Avec toute autre langue du système, il s’affiche en anglais.",  // 86 no_match_body
    "Afficher toutes les langues",  // 87 show_all_languages_label
    "Holvane reçoit les fichiers de vos téléphones via le Wi\u2011Fi local.",  // 88 product_blurb
    "Chemins trop longs",  // 89 too_long_title
    "Afficher les chemins",  // 90 show_paths
    "Masquer les chemins",  // 91 hide_paths
    "Afficher les chemins de {name}",  // 92 show_paths_of
    "Masquer les chemins de {name}",  // 93 hide_paths_of
    "Masquer",  // 94 dismiss_label
    "Masquer pour {name}",  // 95 dismiss_for
    "Cet ordinateur\u00A0: {tag}",  // 96 this_computer
    "Choisissez un autre dossier",  // 97 folder_refused_title
    "{name} contient le programme ou les données de Holvane lui-même. Un téléphone pourrait y enregistrer des fichiers qui s’exécuteraient sur cet ordinateur.",  // 98 folder_holds_app_files
    "Holvane ne peut pas enregistrer de fichiers dans {name}.",  // 99 folder_not_writable
    "{name} ne peut pas servir de dossier de téléchargement.",  // 100 folder_unusable
    "Réception · {count} fichier restant",  // 101 receiving_files_left_one
    "Réception · {count} fichiers restants",  // 102 receiving_files_left_few
    "Réception · {count} fichiers restants",  // 103 receiving_files_left_other
    "il y a {count} min",  // 104 minutes_ago_one
    "il y a {count} min",  // 105 minutes_ago_few
    "il y a {count} min",  // 106 minutes_ago_other
    "il y a {count} h",  // 107 hours_ago_one
    "il y a {count} h",  // 108 hours_ago_few
    "il y a {count} h",  // 109 hours_ago_other
    "il y a {count} j",  // 110 days_ago_one
    "il y a {count} j",  // 111 days_ago_few
    "il y a {count} j",  // 112 days_ago_other
    "{count} appareil",  // 113 device_count_one
    "{count} appareils",  // 114 device_count_few
    "{count} appareils",  // 115 device_count_other
    "{count} en ligne",  // 116 online_count_one
    "{count} en ligne",  // 117 online_count_few
    "{count} en ligne",  // 118 online_count_other
    "{count} langue",  // 119 language_count_one
    "{count} langues",  // 120 language_count_few
    "{count} langues",  // 121 language_count_other
    "{count} fichier de {name} n’a pas été enregistré, car son chemin sur cet ordinateur serait trop long. Renommez-le ou déplacez-le sur le téléphone dans un dossier au chemin plus court, ou choisissez un dossier de téléchargement au chemin plus court.",  // 122 too_long_message_one
    "{count} fichiers de {name} n’ont pas été enregistrés, car leurs chemins sur cet ordinateur seraient trop longs. Renommez-les ou déplacez-les sur le téléphone dans un dossier au chemin plus court, ou choisissez un dossier de téléchargement au chemin plus court.",  // 123 too_long_message_few
    "{count} fichiers de {name} n’ont pas été enregistrés, car leurs chemins sur cet ordinateur seraient trop longs. Renommez-les ou déplacez-les sur le téléphone dans un dossier au chemin plus court, ou choisissez un dossier de téléchargement au chemin plus court.",  // 124 too_long_message_other
    "et {count} autre",  // 125 and_more_one
    "et {count} autres",  // 126 and_more_few
    "et {count} autres",  // 127 and_more_other
    "janv.",  // 128 month_jan
    "févr.",  // 129 month_feb
    "mars",  // 130 month_mar
    "avr.",  // 131 month_apr
    "mai",  // 132 month_may
    "juin",  // 133 month_jun
    "juil.",  // 134 month_jul
    "août",  // 135 month_aug
    "sept.",  // 136 month_sep
    "oct.",  // 137 month_oct
    "nov.",  // 138 month_nov
    "déc.",  // 139 month_dec
});

}  // namespace holvane_core::i18n::fr
