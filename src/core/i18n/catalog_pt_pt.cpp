// The European Portuguese message catalogue.
#include "core/i18n/catalog.hpp"

namespace holvane_core::i18n::pt_pt {

constinit const Catalog CATALOG = make_catalog({
    "Emparelhe o seu telemóvel",  // 0 pairing_title
    "Abra o Holvane no seu telemóvel Android, toque em «Ler código QR» e aponte a câmara para aqui.",  // 1 pairing_instruction
    "Sem rede",  // 2 no_network
    "O seu telemóvel também tem de estar ligado a {ssid}. O código muda a cada minuto, por isso só alguém junto a este computador consegue emparelhar.",  // 3 network_hint_ssid
    "O seu telemóvel também tem de estar ligado à mesma rede Wi\u2011Fi. O código muda a cada minuto, por isso só alguém junto a este computador consegue emparelhar.",  // 4 network_hint_same_wifi
    "Rede Wi\u2011Fi: {ssid}",  // 5 network_wifi
    "Rede local: {ip}",  // 6 network_local
    "Novo código em {time}",  // 7 code_countdown
    "Ligado",  // 8 status_connected
    "Sem ligação",  // 9 status_offline
    "Sem ligação · visto {when}",  // 10 status_offline_seen
    "Em pausa · disco cheio",  // 11 status_paused_disk_full
    "Expirado · emparelhe novamente",  // 12 status_expired
    "agora mesmo",  // 13 just_now
    "a {date}",  // 14 on_date
    "Android {version} · emparelhado {when}",  // 15 device_subtitle
    "hoje",  // 16 today
    "Tamanho desconhecido",  // 17 size_unknown
    "A medir…",  // 18 measuring
    "Indisponível",  // 19 not_available
    "Pasta {name}",  // 20 folder_named
    "Remover {name}",  // 21 remove_named
    "Escolher pasta para {name}",  // 22 choose_folder_for
    "Abrir a pasta {name}",  // 23 open_folder_named
    "Não é possível abrir a pasta",  // 24 open_folder_failed_title
    "O Holvane não conseguiu mostrar {name} no gestor de ficheiros. A pasta pode ter sido movida ou eliminada, ou a respetiva unidade pode não estar ligada.",  // 25 open_folder_failed_body
    "Escolha uma pasta para {name}",  // 26 choose_folder_dialog_title
    "Remover {name}?",  // 27 remove_confirm_title
    "Permitir {name}?",  // 28 pair_confirm_title
    "{model} · Android {version}. Permita apenas se o seu telemóvel mostrar este código.",  // 29 pair_confirm_body
    "Já está emparelhado outro dispositivo com o nome {name}.",  // 30 pair_name_warning
    "Permitir",  // 31 allow_label
    "Recusar",  // 32 deny_label
    "Só há {free} de espaço livre neste computador. A receção de {names} está em pausa até libertar espaço. Entretanto, os ficheiros ficam no telemóvel.",  // 33 disk_full_body
    "Utilizado: {size}",  // 34 disk_used
    "Livre: {free} de {total}",  // 35 disk_free_of_total
    "Disco ocupado a {percent}",  // 36 disk_percent_full
    "{rest}, {next}",  // 37 join_next
    "{rest} e {last}",  // 38 join_last
    "Versão {version}",  // 39 version
    "Abrir o Holvane",  // 40 tray_open
    "Acerca de",  // 41 tray_about
    "Sair",  // 42 tray_quit
    "Rede",  // 43 network_label
    "Obter a app Android",  // 44 play_title
    "Leia o código com a câmara do telemóvel para abrir o Google Play.",  // 45 play_body
    "Código QR com ligação para o Holvane no Google Play",  // 46 play_qr_label
    "Abrir no navegador",  // 47 open_in_browser_label
    "Cancelar",  // 48 cancel_label
    "Emparelhamento",  // 49 pairing_label
    "Voltar aos dispositivos",  // 50 back_to_devices_label
    "Código QR de emparelhamento",  // 51 pairing_qr_label
    "Renovar agora",  // 52 renew_now_label
    "Copiar código",  // 53 copy_code_label
    "Código copiado",  // 54 code_copied_label
    "Telemóvel",  // 55 phone_label
    "Tablet",  // 56 tablet_label
    "Tamanho da pasta",  // 57 folder_size_label
    "Sem pasta de transferências",  // 58 no_folder_title
    "Os ficheiros deste dispositivo aguardam nele até escolher onde os guardar.",  // 59 no_folder_body
    "Escolher pasta",  // 60 choose_folder_label
    "Dispositivos",  // 61 devices_title
    "Espaço em disco insuficiente",  // 62 disk_full_title
    "Verificar novamente",  // 63 check_again_label
    "Falha ao arquivar",  // 64 archive_failed_title
    "Não foi possível arquivar os ficheiros de {names}. Nada foi eliminado da pasta. O Holvane tenta novamente dentro de uma hora.",  // 65 archive_failed_body
    "Nenhum dispositivo emparelhado. Adicione um para começar a receber ficheiros.",  // 66 no_devices_text
    "Adicionar dispositivo",  // 67 add_device_label
    "Deixará de enviar ficheiros para aqui e terá de ler um novo código para voltar a emparelhar. Os ficheiros já guardados ficam na respetiva pasta.",  // 68 remove_body
    "Remover",  // 69 remove_label
    "Sair do Holvane?",  // 70 quit_title
    "Os telemóveis não podem enviar ficheiros enquanto o Holvane não estiver em execução.",  // 71 quit_body
    "Sair",  // 72 quit_label
    "Acerca do Holvane",  // 73 about_title
    "Recebe ficheiros dos seus telemóveis através da rede Wi\u2011Fi local.",  // 74 about_blurb
    "Fechar",  // 75 close_label
    "OK",  // 76 ok_label
    "Idioma",  // 77 language_title
    "Idioma: {language}",  // 78 language_current
    "Pesquisar idiomas",  // 79 search_placeholder
    "Limpar pesquisa",  // 80 clear_search_label
    "Idioma do sistema",  // 81 system_language_label
    "Idiomas",  // 82 languages_heading
    "Resultados",  // 83 results_heading
    "Não está na lista? Com qualquer outro idioma do sistema, o Holvane aparece em inglês.",  // 84 language_footnote
    "Nenhum idioma corresponde a «{query}»",  // 85 no_language_matches
    "O Holvane está disponível em 11 idiomas. Com qualquer outro idioma do sistema, aparece em inglês.",  // 86 no_match_body
    "Mostrar todos os idiomas",  // 87 show_all_languages_label
    "O Holvane recebe ficheiros dos seus telemóveis através da rede Wi\u2011Fi local.",  // 88 product_blurb
    "Caminhos demasiado longos",  // 89 too_long_title
    "Mostrar caminhos",  // 90 show_paths
    "Ocultar caminhos",  // 91 hide_paths
    "Mostrar caminhos de {name}",  // 92 show_paths_of
    "Ocultar caminhos de {name}",  // 93 hide_paths_of
    "Ocultar",  // 94 dismiss_label
    "Ocultar para {name}",  // 95 dismiss_for
    "Este computador: {tag}",  // 96 this_computer
    "Escolha outra pasta",  // 97 folder_refused_title
    "{name} contém o programa ou os dados do próprio Holvane. Um telemóvel poderia guardar lá ficheiros que seriam executados neste computador.",  // 98 folder_holds_app_files
    "O Holvane não consegue guardar ficheiros em {name}.",  // 99 folder_not_writable
    "Não é possível usar {name} como pasta de transferências.",  // 100 folder_unusable
    "A receber · falta {count} ficheiro",  // 101 receiving_files_left_one
    "A receber · faltam {count} ficheiros",  // 102 receiving_files_left_few
    "A receber · faltam {count} ficheiros",  // 103 receiving_files_left_other
    "há {count} min",  // 104 minutes_ago_one
    "há {count} min",  // 105 minutes_ago_few
    "há {count} min",  // 106 minutes_ago_other
    "há {count} h",  // 107 hours_ago_one
    "há {count} h",  // 108 hours_ago_few
    "há {count} h",  // 109 hours_ago_other
    "há {count} dia",  // 110 days_ago_one
    "há {count} dias",  // 111 days_ago_few
    "há {count} dias",  // 112 days_ago_other
    "{count} dispositivo",  // 113 device_count_one
    "{count} dispositivos",  // 114 device_count_few
    "{count} dispositivos",  // 115 device_count_other
    "{count} ligado",  // 116 online_count_one
    "{count} ligados",  // 117 online_count_few
    "{count} ligados",  // 118 online_count_other
    "{count} idioma",  // 119 language_count_one
    "{count} idiomas",  // 120 language_count_few
    "{count} idiomas",  // 121 language_count_other
    "{count} ficheiro de {name} não foi guardado porque o respetivo caminho neste computador seria demasiado longo. Mude-lhe o nome ou mova-o no telemóvel para uma pasta com um caminho mais curto, ou escolha uma pasta de transferências com um caminho mais curto.",  // 122 too_long_message_one
    "{count} ficheiros de {name} não foram guardados porque os respetivos caminhos neste computador seriam demasiado longos. Mude-lhes o nome ou mova-os no telemóvel para uma pasta com um caminho mais curto, ou escolha uma pasta de transferências com um caminho mais curto.",  // 123 too_long_message_few
    "{count} ficheiros de {name} não foram guardados porque os respetivos caminhos neste computador seriam demasiado longos. Mude-lhes o nome ou mova-os no telemóvel para uma pasta com um caminho mais curto, ou escolha uma pasta de transferências com um caminho mais curto.",  // 124 too_long_message_other
    "e mais {count}",  // 125 and_more_one
    "e mais {count}",  // 126 and_more_few
    "e mais {count}",  // 127 and_more_other
    "jan.",  // 128 month_jan
    "fev.",  // 129 month_feb
    "mar.",  // 130 month_mar
    "abr.",  // 131 month_apr
    "mai.",  // 132 month_may
    "jun.",  // 133 month_jun
    "jul.",  // 134 month_jul
    "ago.",  // 135 month_aug
    "set.",  // 136 month_sep
    "out.",  // 137 month_oct
    "nov.",  // 138 month_nov
    "dez.",  // 139 month_dec
});

}  // namespace holvane_core::i18n::pt_pt
