// The pairing screen: a top row with the store card, the brand and the language controls, and
// under it, centred, the title, the instruction, the pairing QR code and the countdown column.
// Geometry is computed here from the widgets' measured minimum and preferred widths.
import QtQuick
import Holvane.Ui
import "window_place.js" as WindowPlace

Item {
    id: screen

    property string pairing_title
    property string pairing_instruction
    property string network_hint
    property string this_computer_text
    property var pairing_qr
    property var store_qr
    property real code_life
    property string code_countdown_text
    property string copy_label
    property bool has_devices
    property string network_name
    property string network_summary
    property string language_label
    property string language_name
    property bool menu_open
    property var menu_rows
    property string menu_count_text
    property string menu_heading
    property string menu_no_match_text
    property bool menu_searching
    property bool menu_system_chosen
    property string menu_system_name
    property string menu_query

    signal back_to_devices()
    signal copy_code()
    signal open_play_store()
    signal renew_now()
    signal choose_language(string tag)
    signal clear_language_query()
    signal close_language_menu()
    signal language_query_changed(string text)
    signal open_about()
    signal toggle_language_menu()

    // The screen's top-left corner in window coordinates.
    readonly property point origin: WindowPlace.of(screen)

    // Top row. The right area is held at least as wide as the store card while the window can
    // hold that, so the brand stands in the middle.
    readonly property int play_minimum: card.minimum_width
    readonly property int brand_text_width: Math.ceil(brand_text.implicitWidth)
    readonly property int brand_minimum: brand_text_width + 12 + chip.minimum_width
    readonly property int brand_preferred: brand_text_width + 12 + chip.preferred_width
    readonly property int right_content_minimum: Math.max(controls.minimum_width,
                                                          back_loader.item ? back_loader.item.implicitWidth : 0)
    readonly property bool balanced: width >= play_minimum + 80 + brand_minimum
                                             + Math.max(right_content_minimum, play_minimum)
    readonly property int right_minimum: balanced ? Math.max(right_content_minimum, play_minimum)
                                                  : right_content_minimum
    readonly property real row_room: Math.floor(width) - 48 - 32
    readonly property real brand_width: Math.max(brand_minimum,
                                                 Math.min(brand_preferred, row_room - play_minimum - right_minimum))
    readonly property real row_extra: Math.max(0, row_room - brand_width - play_minimum - right_minimum)
    // Whole pixels: an odd pixel left over goes to the right area.
    readonly property real play_width: play_minimum + Math.floor(row_extra / 2)
    readonly property real right_width: right_minimum + row_extra - Math.floor(row_extra / 2)
    readonly property real right_height: back_loader.item ? 96 : 56
    readonly property real top_height: Math.max(card.height, 48, right_height)

    // Main column: only the QR row gives up height, from 360 down to 160.
    readonly property real column_top: 24 + top_height + 24
    readonly property real column_height: height - column_top - 24
    readonly property real title_block_height: title.height + 8 + instruction.height
    readonly property real qr_height: Math.max(160, Math.min(360, column_height - 48 - 48
                                                             - title_block_height - countdown.height))
    readonly property real group_height: title_block_height + 24 + qr_height + 24 + countdown.height
    readonly property real group_top: column_top + Math.max(0, Math.floor((column_height - 48 - group_height) / 2))

    // Countdown column: 360 wide, unless a line needs more.
    readonly property int countdown_text_width: Math.ceil(countdown_text.implicitWidth)
    readonly property real countdown_minimum: Math.max(countdown_text_width + renew.implicitWidth - 12,
                                                       copy.implicitWidth - 12)
    readonly property real countdown_width: Math.max(Math.min(width - 48, 360), countdown_minimum)

    Accessible.role: Accessible.Pane
    Accessible.name: Strings.pairing_label

    onMenu_openChanged: if (!menu_open) controls.focus_pill()

    // Top row, left: the store card.
    PlayCard {
        id: card
        objectName: "play_card"
        x: 24
        y: 24
        width: Math.max(card.minimum_width, Math.min(card.preferred_width, screen.play_width))
        qr: screen.store_qr
        onOpen_store: screen.open_play_store()
    }

    // Top row, middle: the brand, centred in its slot.
    Item {
        id: brand
        objectName: "brand_slot"
        x: 24 + screen.play_width + 16
        y: 24
        width: screen.brand_width
        height: 48

        Text {
            textFormat: Text.PlainText
            id: brand_text
            objectName: "brand_text"
            x: Math.max(0, Math.floor((brand.width - screen.brand_preferred) / 2))
            width: screen.brand_text_width
            height: 48
            verticalAlignment: Text.AlignVCenter
            text: "Holvane"
            color: Theme.primary_text
            font.pixelSize: Theme.headline_size
            font.weight: Font.Medium
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        NetworkChip {
            id: chip
            objectName: "network_chip"
            x: brand_text.x + brand_text.width + 12
            y: 8
            width: Math.max(chip.minimum_width, Math.min(chip.preferred_width, brand.width - brand_text.width - 12))
            text: screen.network_name
            summary: screen.network_summary
        }
    }

    // Top row, right: the language controls and, under them, the way back to the devices.
    Item {
        id: right_area
        objectName: "right_area"
        x: screen.width - 24 - screen.right_width
        y: 24
        width: screen.right_width
        height: screen.right_height

        LanguageControls {
            id: controls
            objectName: "controls"
            width: Math.max(controls.minimum_width, Math.min(controls.preferred_width, right_area.width))
            x: Math.max(0, right_area.width - width)
            y: 0
            language_name: screen.language_name
            language_label: screen.language_label
            menu_open: screen.menu_open
            onToggle_menu: screen.toggle_language_menu()
            onOpen_about: screen.open_about()
        }
        // Ids of this file used inside its components below: qmllint 6.4 resolves them only under
        // "pragma ComponentBehavior: Bound", which Qt 6.4's Loader cannot instantiate.
        // qmllint disable unqualified
        Loader {
            id: back_loader
            objectName: "back_loader"
            active: screen.has_devices
            x: item ? right_area.width - item.width : 0
            y: 56
            sourceComponent: OutlinedButton {
                objectName: "back_button"
                width: implicitWidth
                text: Strings.back_to_devices_label
                icon: "chevron-left"
                onClicked: screen.back_to_devices()
            }
        }
        // qmllint enable unqualified
    }

    // Main column.
    Text {
        textFormat: Text.PlainText
        id: title
        objectName: "pairing_title"
        x: 24
        y: screen.group_top
        width: screen.width - 48
        horizontalAlignment: Text.AlignHCenter
        text: screen.pairing_title
        color: Theme.primary_text
        font.pixelSize: Theme.display_size
        font.weight: Font.Normal
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        textFormat: Text.PlainText
        id: instruction
        objectName: "pairing_instruction"
        readonly property int one_line: Math.ceil(instruction_measure.implicitWidth)
        readonly property int minimum: instruction_words.longest
        x: 24 + Math.floor((screen.width - 48 - width) / 2)
        y: title.y + title.height + 8
        width: Math.max(minimum, Math.min(one_line, 560))
        horizontalAlignment: Text.AlignHCenter
        text: screen.pairing_instruction
        color: Theme.secondary_text
        font.pixelSize: Theme.title_size
        font.weight: Font.Normal
        wrapMode: Text.WordWrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    // The instruction's one-line width.
    Text {
        textFormat: Text.PlainText
        id: instruction_measure
        visible: false
        text: instruction.text
        font: instruction.font
        Accessible.ignored: true
    }
    WordMetrics {
        id: instruction_words
        text: instruction.text
        font: instruction.font
    }

    Rectangle {
        id: plate
        objectName: "qr_plate"
        x: 24 + Math.floor(Math.max(0, screen.width - 48 - 360) / 2)
        y: screen.group_top + screen.title_block_height + 24
        width: 360
        height: screen.qr_height
        radius: Theme.card_radius
        color: Theme.primary_text

        QrView {
            objectName: "pairing_qr"
            width: 360
            height: plate.height
            source: screen.pairing_qr
            label: Strings.pairing_qr_label
        }
    }

    Item {
        id: countdown
        objectName: "countdown_column"
        x: 24 + Math.floor(Math.max(0, screen.width - 48 - width) / 2)
        y: plate.y + plate.height + 24
        width: screen.countdown_width
        height: this_computer_loader.item ? this_computer_loader.y + this_computer_loader.item.height
                                          : hint.y + hint.height

        Text {
            textFormat: Text.PlainText
            id: countdown_text
            objectName: "code_countdown"
            width: Math.max(0, countdown.width + 12 - renew.width)
            height: 40
            verticalAlignment: Text.AlignVCenter
            text: screen.code_countdown_text
            color: Theme.primary_text
            font.pixelSize: Theme.title_size
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        TextButton {
            id: renew
            objectName: "renew_button"
            x: countdown.width + 12 - width
            width: implicitWidth
            text: Strings.renew_now_label
            icon: "refresh"
            onClicked: screen.renew_now()
        }
        Rectangle {
            objectName: "countdown_track"
            y: 48
            width: countdown.width
            height: 4
            radius: Theme.pill_radius
            color: Theme.quiet_surface

            Rectangle {
                objectName: "countdown_fill"
                width: screen.code_life * countdown.width
                height: 4
                radius: Theme.pill_radius
                color: Theme.accent
            }
        }
        TextButton {
            id: copy
            objectName: "copy_button"
            y: 60
            width: Math.min(implicitWidth, countdown.width + 12)
            x: Math.max(0, countdown.width + 12 - width)
            text: screen.copy_label
            onClicked: screen.copy_code()
        }
        Text {
            textFormat: Text.PlainText
            id: hint
            objectName: "network_hint"
            y: 108
            width: countdown.width
            text: screen.network_hint
            color: Theme.secondary_text
            font.pixelSize: Theme.caption_size
            font.weight: Font.Normal
            font.letterSpacing: Theme.caption_spacing
            wrapMode: Text.WordWrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        // Ids of this file used inside its components below: qmllint 6.4 resolves them only under
        // "pragma ComponentBehavior: Bound", which Qt 6.4's Loader cannot instantiate.
        // qmllint disable unqualified
        Loader {
            id: this_computer_loader
            objectName: "this_computer_loader"
            active: screen.this_computer_text !== ""
            y: hint.y + hint.height + 8
            width: countdown.width
            sourceComponent: Text {
                objectName: "this_computer"
                width: countdown.width
                text: screen.this_computer_text
                color: Theme.secondary_text
                font.pixelSize: Theme.caption_size
                font.weight: Font.Normal
                font.letterSpacing: Theme.caption_spacing
                wrapMode: Text.WordWrap
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
        // qmllint enable unqualified
    }

    // Ids of this file used inside its components below: qmllint 6.4 resolves them only under
    // "pragma ComponentBehavior: Bound", which Qt 6.4's Loader cannot instantiate.
    // qmllint disable unqualified
    // The language menu, over everything else and first to take pointer input.
    Loader {
        id: menu_loader
        objectName: "menu_loader"
        x: 0
        y: 0
        width: screen.width
        height: screen.height
        active: screen.menu_open
        sourceComponent: LanguageMenu {
            objectName: "language_menu"
            width: screen.width
            height: screen.height
            anchor_bottom: controls.pill_position.y + 40 - screen.origin.y
            anchor_right: controls.pill_right - screen.origin.x
            count_text: screen.menu_count_text
            heading: screen.menu_heading
            no_match_text: screen.menu_no_match_text
            rows: screen.menu_rows
            searching: screen.menu_searching
            system_chosen: screen.menu_system_chosen
            system_name: screen.menu_system_name
            // Linked both ways with the screen's query, which the window links with App.
            Binding on query {
                value: screen.menu_query
            }
            onQueryChanged: screen.menu_query = query
            onChoose_language: (tag) => screen.choose_language(tag)
            onClear_query: screen.clear_language_query()
            onClose: screen.close_language_menu()
            onQuery_changed: (text) => screen.language_query_changed(text)
        }
    }
    // qmllint enable unqualified
}
