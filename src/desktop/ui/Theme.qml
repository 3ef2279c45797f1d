// The window's fixed looks: every colour, type size, corner radius and spacing the components
// share. None of these follows the desktop's colour scheme; the few colours that do are in Palette.
pragma Singleton
import QtQuick

QtObject {
    // Surfaces.
    readonly property color window: "#141816"
    readonly property color card: "#1B201D"
    // Card borders, rules and separators.
    readonly property color border: "#343C37"
    // Inner panels, tiles, the neutral chip, the search field.
    readonly property color quiet_surface: "#232926"
    // Dialog and menu panels.
    readonly property color menu_panel: "#2A302D"
    readonly property color outline: "#87918B"
    readonly property color scrim: "#99000000"
    readonly property color scroll_thumb: "#5F6863"
    // The language menu's shadow: black at this opacity where it is fully covered.
    readonly property real shadow_opacity: 0x73 / 255

    // Text and icon tints.
    readonly property color primary_text: "#E5EBE6"
    readonly property color secondary_text: "#A8B2AC"
    // Search hits, the focus ring, the search field's border, filled buttons.
    readonly property color accent: "#9DCFB4"
    readonly property color on_accent: "#0F2A1D"
    // The current choice: its background and its content.
    readonly property color chosen_background: "#2B4A3B"
    readonly property color chosen_text: "#CDE8D8"
    // Icons are black strokes until a tint replaces the colour.
    readonly property color icon_stroke: "#000000"

    // The disk-full and archive warnings, the paused chip and the name warning.
    readonly property color warning: "#EFC067"
    readonly property color warning_surface: "#3B2E12"
    readonly property color on_warning: warning_surface
    // The paths-too-long alert and the danger button.
    readonly property color error: "#F3A69E"
    readonly property color error_surface: "#4A201C"
    readonly property color on_error: error_surface
    readonly property color on_danger: "#2C0C09"

    // Device state chips (paused takes the warning colours, every other state the neutral chip).
    readonly property color receiving_chip: "#1B2E46"
    readonly property color receiving_chip_text: "#9FC3EF"
    readonly property color connected_chip: "#1C3727"
    readonly property color connected_chip_text: "#83D2A3"

    // State layers: the state colour at opacity 0.12 pressed and 0.08 hovered, as 8-bit alphas.
    readonly property real pressed_opacity: 0x1F / 255
    readonly property real hovered_opacity: 0x14 / 255

    // The focus ring: a border this wide, this far outside the focused element.
    readonly property int focus_ring_width: 2
    readonly property int focus_ring_offset: 4
    // How far the ring reaches past the element's edge.
    readonly property int focus_ring_reach: focus_ring_offset + focus_ring_width

    // Type sizes (the window's default family, weights 400 and 500) and letter spacings.
    readonly property int display_size: 32
    readonly property int headline_size: 22
    readonly property int title_size: 17
    readonly property int body_size: 15
    readonly property int small_size: 13
    readonly property int caption_size: 12
    readonly property real label_spacing: 0.1
    readonly property real caption_spacing: 0.2

    // Corner radii.
    readonly property int pill_radius: 999
    readonly property int dialog_radius: 28
    readonly property int card_radius: 16
    readonly property int panel_radius: 12
    readonly property int row_radius: 8
    readonly property int link_radius: 4
    readonly property int tooltip_radius: 2

    // Spacings and margins.
    readonly property int space_xs: 4
    readonly property int space_s: 8
    readonly property int space_m: 12
    readonly property int space_l: 16
    readonly property int space_xl: 24
    // The devices screen's header row and content column are at most this wide.
    readonly property int content_max_width: 840
    // The warning banners: 20 above and below the badge and the main column (as above the
    // language menu's no-match chip), and between them.
    readonly property int banner_padding: 20
    readonly property int banner_spacing: 20
    // The low-disk banner's usage bar and the gap under it.
    readonly property int usage_bar_height: 8
    readonly property int usage_spacing: 6
    // The folder panel's row: 10 above and below its columns.
    readonly property int folder_padding_y: 10

    // The pairing screen: the QR plate's width and the QR code's largest and smallest height,
    // the instruction's widest line and the countdown bar.
    readonly property int qr_size: 360
    readonly property int qr_min_size: 160
    readonly property int instruction_max_width: 560
    readonly property int countdown_bar_height: 4

    // The store card: its QR code, its text column's preferred width at the most, and its own
    // widest.
    readonly property int store_qr_size: 88
    readonly property int store_column_max_width: 180
    readonly property int store_card_max_width: 312

    // The language menu's panel, its search area and the search field in it.
    readonly property int menu_width: 340
    readonly property int menu_search_height: 64
    readonly property int search_field_height: 44
    readonly property int clear_button_size: 36
    // A language row: 6 above and below its names.
    readonly property int language_row_padding_y: 6
    // A tooltip's text inside its border.
    readonly property int tooltip_padding_x: 6
    readonly property int tooltip_padding_y: 4
    // A dialog's panel where the window allows.
    readonly property int dialog_width: 440

    // Element sizes.
    readonly property int badge_size: 48
    readonly property int badge_icon_size: 28
    // What a warning banner's badge column and paddings take of its width: 24 + 48 + 20 on the
    // left, 24 on the right.
    readonly property int banner_side_room: 2 * space_xl + badge_size + banner_spacing
    readonly property int tile_size: 40
    // Icons in tiles and icon buttons, and the smaller ones beside a caption (chips, buttons).
    readonly property int icon_size: 22
    readonly property int small_icon_size: 18
    readonly property int chevron_size: 16
    // The system row's monitor and the "Add device" tile's plus.
    readonly property int row_icon_size: 20
    // The About button's sign and the language menu's search-off sign.
    readonly property int large_icon_size: 24
    // Buttons and the rows that hold them; a pill button's caption ends this far from its right
    // edge.
    readonly property int control_height: 40
    readonly property int button_padding_end: 20
    // The language pill: from its left edge to the globe.
    readonly property int pill_padding_start: 10
    // The devices screen's "Add device" tile.
    readonly property int tile_button_height: 64
    // Icon buttons, and the least height of a row that holds one.
    readonly property int touch_size: 48
    // The device state chip: its height and the gap between its icon and its text.
    readonly property int chip_height: 32
    readonly property int chip_spacing: 6
}
