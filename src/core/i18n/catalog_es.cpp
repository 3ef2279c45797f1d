// The Spanish message catalogue.
#include "core/i18n/catalog.hpp"

namespace holvane_core::i18n::es {

// Supplies the Spanish interface texts as one constant table, built by a single make_catalog call
// from a list of 140 literals. A text is tied to its meaning by its position alone: the number and
// key name after each literal are comments the compiler ignores. The order must therefore agree
// with the other catalogues, which use the same keys at the same positions. Words in braces are
// slots for values known at run time. Entries 0 to 100 are single messages, 101 to 127 come in
// threes chosen by a count, and 128 to 139 are month abbreviations.
constinit const Catalog CATALOG = make_catalog({
    "Vincula tu teléfono",  // 0 pairing_title
    "Abre Holvane en tu teléfono Android, toca «Escanear código QR» y apunta la cámara aquí.",  // 1 pairing_instruction
    "Sin red",  // 2 no_network
    "Tu teléfono también debe estar conectado a {ssid}. El código cambia cada minuto, así que solo alguien que esté junto a este equipo puede vincular un dispositivo.",  // 3 network_hint_ssid
    "Tu teléfono también debe estar conectado a la misma red Wi\u2011Fi. El código cambia cada minuto, así que solo alguien que esté junto a este equipo puede vincular un dispositivo.",  // 4 network_hint_same_wifi
    "Red Wi\u2011Fi: {ssid}",  // 5 network_wifi
    "Red local: {ip}",  // 6 network_local
    "Nuevo código en {time}",  // 7 code_countdown
    "Conectado",  // 8 status_connected
    "Sin conexión",  // 9 status_offline
    "Sin conexión · visto {when}",  // 10 status_offline_seen
    "En pausa · disco lleno",  // 11 status_paused_disk_full
    "Caducado · vuelve a vincularlo",  // 12 status_expired
    "ahora mismo",  // 13 just_now
    "el {date}",  // 14 on_date
    "Android {version} · vinculado {when}",  // 15 device_subtitle
    "hoy",  // 16 today
    "Tamaño desconocido",  // 17 size_unknown
    "Midiendo…",  // 18 measuring
    "No disponible",  // 19 not_available
    "Carpeta {name}",  // 20 folder_named
    "Quitar {name}",  // 21 remove_named
    "Elegir carpeta para {name}",  // 22 choose_folder_for
    "Abrir la carpeta {name}",  // 23 open_folder_named
    "No se puede abrir la carpeta",  // 24 open_folder_failed_title
    "Holvane no ha podido mostrar {name} en el gestor de archivos. Puede que la carpeta se haya movido o eliminado, o que su unidad no esté conectada.",  // 25 open_folder_failed_body
    "Elige una carpeta para {name}",  // 26 choose_folder_dialog_title
    "¿Quitar {name}?",  // 27 remove_confirm_title
    "¿Permitir {name}?",  // 28 pair_confirm_title
    "{model} · Android {version}. Permítelo solo si tu teléfono muestra este código.",  // 29 pair_confirm_body
    "Ya hay otro dispositivo vinculado con el nombre {name}.",  // 30 pair_name_warning
    "Permitir",  // 31 allow_label
    "Denegar",  // 32 deny_label
    "Solo hay {free} de espacio libre en este equipo. La recepción desde {names} está en pausa hasta que liberes espacio. Mientras tanto, los archivos se quedan en el teléfono.",  // 33 disk_full_body
    "En uso: {size}",  // 34 disk_used
    "Libre: {free} de {total}",  // 35 disk_free_of_total
    "Disco lleno al {percent}",  // 36 disk_percent_full
    "{rest}, {next}",  // 37 join_next
    "{rest} y {last}",  // 38 join_last
    "Versión {version}",  // 39 version
    "Abrir Holvane",  // 40 tray_open
    "Acerca de",  // 41 tray_about
    "Salir",  // 42 tray_quit
    "Red",  // 43 network_label
    "Descarga la app para Android",  // 44 play_title
    "Escanea el código con la cámara del teléfono para abrir Google Play.",  // 45 play_body
    "Código QR que enlaza a Holvane en Google Play",  // 46 play_qr_label
    "Abrir en el navegador",  // 47 open_in_browser_label
    "Cancelar",  // 48 cancel_label
    "Vinculación",  // 49 pairing_label
    "Volver a los dispositivos",  // 50 back_to_devices_label
    "Código QR de vinculación",  // 51 pairing_qr_label
    "Renovar ahora",  // 52 renew_now_label
    "Copiar código",  // 53 copy_code_label
    "Código copiado",  // 54 code_copied_label
    "Teléfono",  // 55 phone_label
    "Tablet",  // 56 tablet_label
    "Tamaño de la carpeta",  // 57 folder_size_label
    "Sin carpeta de descargas",  // 58 no_folder_title
    "Los archivos de este dispositivo esperan en él hasta que elijas dónde guardarlos.",  // 59 no_folder_body
    "Elegir carpeta",  // 60 choose_folder_label
    "Dispositivos",  // 61 devices_title
    "No hay suficiente espacio en disco",  // 62 disk_full_title
    "Volver a comprobar",  // 63 check_again_label
    "Error al archivar",  // 64 archive_failed_title
    "No se han podido archivar los archivos de {names}. No se ha eliminado nada de la carpeta. Holvane lo volverá a intentar en menos de una hora.",  // 65 archive_failed_body
    "No hay dispositivos vinculados. Añade uno para empezar a recibir archivos.",  // 66 no_devices_text
    "Añadir dispositivo",  // 67 add_device_label
    "Dejará de enviar archivos aquí y tendrá que escanear un código nuevo para volver a vincularse. Los archivos ya guardados se quedan en su carpeta.",  // 68 remove_body
    "Quitar",  // 69 remove_label
    "¿Salir de Holvane?",  // 70 quit_title
    "Los teléfonos no pueden enviar archivos mientras Holvane no esté en ejecución.",  // 71 quit_body
    "Salir",  // 72 quit_label
    "Acerca de Holvane",  // 73 about_title
    "Recibe archivos de tus teléfonos a través de la red Wi\u2011Fi local.",  // 74 about_blurb
    "Cerrar",  // 75 close_label
    "Aceptar",  // 76 ok_label
    "Idioma",  // 77 language_title
    "Idioma: {language}",  // 78 language_current
    "Buscar idiomas",  // 79 search_placeholder
    "Borrar búsqueda",  // 80 clear_search_label
    "Idioma del sistema",  // 81 system_language_label
    "Idiomas",  // 82 languages_heading
    "Resultados",  // 83 results_heading
    "¿No está en la lista? Con cualquier otro idioma del sistema, Holvane se muestra en inglés.",  // 84 language_footnote
    "Ningún idioma coincide con «{query}»",  // 85 no_language_matches
    "Holvane está disponible en 11 idiomas. Con cualquier otro idioma del sistema, se muestra en inglés.",  // 86 no_match_body
    "Mostrar todos los idiomas",  // 87 show_all_languages_label
    "Holvane recibe archivos de tus teléfonos a través de la red Wi\u2011Fi local.",  // 88 product_blurb
    "Rutas demasiado largas",  // 89 too_long_title
    "Mostrar rutas",  // 90 show_paths
    "Ocultar rutas",  // 91 hide_paths
    "Mostrar rutas de {name}",  // 92 show_paths_of
    "Ocultar rutas de {name}",  // 93 hide_paths_of
    "Descartar",  // 94 dismiss_label
    "Descartar para {name}",  // 95 dismiss_for
    "Este equipo: {tag}",  // 96 this_computer
    "Elige otra carpeta",  // 97 folder_refused_title
    "{name} contiene el programa o los datos de Holvane. Un teléfono podría guardar ahí archivos que se ejecutaran en este equipo.",  // 98 folder_holds_app_files
    "Holvane no puede guardar archivos en {name}.",  // 99 folder_not_writable
    "{name} no se puede usar como carpeta de descargas.",  // 100 folder_unusable
    "Recibiendo · queda {count} archivo",  // 101 receiving_files_left_one
    "Recibiendo · quedan {count} archivos",  // 102 receiving_files_left_few
    "Recibiendo · quedan {count} archivos",  // 103 receiving_files_left_other
    "hace {count} min",  // 104 minutes_ago_one
    "hace {count} min",  // 105 minutes_ago_few
    "hace {count} min",  // 106 minutes_ago_other
    "hace {count} h",  // 107 hours_ago_one
    "hace {count} h",  // 108 hours_ago_few
    "hace {count} h",  // 109 hours_ago_other
    "hace {count} día",  // 110 days_ago_one
    "hace {count} días",  // 111 days_ago_few
    "hace {count} días",  // 112 days_ago_other
    "{count} dispositivo",  // 113 device_count_one
    "{count} dispositivos",  // 114 device_count_few
    "{count} dispositivos",  // 115 device_count_other
    "{count} en línea",  // 116 online_count_one
    "{count} en línea",  // 117 online_count_few
    "{count} en línea",  // 118 online_count_other
    "{count} idioma",  // 119 language_count_one
    "{count} idiomas",  // 120 language_count_few
    "{count} idiomas",  // 121 language_count_other
    "{count} archivo de {name} no se ha guardado porque su ruta en este equipo sería demasiado larga. Cámbiale el nombre o muévelo en el teléfono a una carpeta con una ruta más corta, o elige una carpeta de descargas con una ruta más corta.",  // 122 too_long_message_one
    "{count} archivos de {name} no se han guardado porque sus rutas en este equipo serían demasiado largas. Cámbiales el nombre o muévelos en el teléfono a una carpeta con una ruta más corta, o elige una carpeta de descargas con una ruta más corta.",  // 123 too_long_message_few
    "{count} archivos de {name} no se han guardado porque sus rutas en este equipo serían demasiado largas. Cámbiales el nombre o muévelos en el teléfono a una carpeta con una ruta más corta, o elige una carpeta de descargas con una ruta más corta.",  // 124 too_long_message_other
    "y {count} más",  // 125 and_more_one
    "y {count} más",  // 126 and_more_few
    "y {count} más",  // 127 and_more_other
    "ene",  // 128 month_jan
    "feb",  // 129 month_feb
    "mar",  // 130 month_mar
    "abr",  // 131 month_apr
    "may",  // 132 month_may
    "jun",  // 133 month_jun
    "jul",  // 134 month_jul
    "ago",  // 135 month_aug
    "sept",  // 136 month_sep
    "oct",  // 137 month_oct
    "nov",  // 138 month_nov
    "dic",  // 139 month_dec
});

}  // namespace holvane_core::i18n::es
