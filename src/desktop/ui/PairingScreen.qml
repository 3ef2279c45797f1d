// The pairing screen: a top row with the store card, the brand and the language controls, and
// under it, centred, the title, the instruction, the pairing QR code and the countdown column.
// The top row's widths follow the balance rule below, which no Qt Quick 6.4 layout expresses;
// the rest is anchored, or centred on whole pixels, in a column that scrolls where it cannot hold
// them. While the language menu is open it alone takes the keyboard.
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

    // Top row, by the balance rule: the right area is held at least as wide as the store card
    // while the window can hold that beside the brand at its preferred width, so the brand stands
    // in the middle with its network name whole; the brand grows to its preferred width first,
    // then the store slot and the right area share what is left, the odd pixel to the right area.
    // A RowLayout would give that pixel to the left and cannot switch the right area's minimum.
    readonly property int play_minimum: card.minimum_width
    readonly property int brand_text_width: Math.ceil(brand_text.implicitWidth)
    readonly property int brand_minimum: brand_text_width + Theme.space_m + chip.minimum_width
    readonly property int brand_preferred: brand_text_width + Theme.space_m + chip.preferred_width
    readonly property int right_content_minimum: Math.max(controls.minimum_width,
                                                          back_loader.item ? back_loader.item.implicitWidth : 0)
    readonly property bool balanced: width >= play_minimum + 2 * Theme.space_xl + 2 * Theme.space_l + brand_preferred
                                             + Math.max(right_content_minimum, play_minimum)
    readonly property int right_minimum: balanced ? Math.max(right_content_minimum, play_minimum)
                                                  : right_content_minimum
    readonly property real row_room: Math.floor(width) - 2 * Theme.space_xl - 2 * Theme.space_l
    readonly property real brand_width: Math.max(brand_minimum,
                                                 Math.min(brand_preferred, row_room - play_minimum - right_minimum))
    readonly property real row_extra: Math.max(0, row_room - brand_width - play_minimum - right_minimum)
    readonly property real play_width: play_minimum + Math.floor(row_extra / 2)
    readonly property real right_width: right_minimum + row_extra - Math.floor(row_extra / 2)
    // The controls with 8 px below them, and the way back under those while it exists.
    readonly property real right_height: controls.height + Theme.space_s + (back_loader.item ? back_loader.item.height : 0)
    readonly property real top_height: Math.max(card.height, Theme.touch_size, right_height)

    // Main column: only the QR row gives up height, from 360 down to 160; the group is centred
    // on whole pixels in what its 24 px paddings leave.
    readonly property real column_top: Theme.space_xl + top_height + Theme.space_xl
    readonly property real column_height: height - column_top - Theme.space_xl
    readonly property real title_block_height: title.height + Theme.space_s + instruction.height
    readonly property real qr_height: Math.max(Theme.qr_min_size, Math.min(Theme.qr_size, column_height - 4 * Theme.space_xl
                                                                           - title_block_height - countdown.height))
    readonly property real group_height: title_block_height + Theme.space_xl + qr_height + Theme.space_xl + countdown.height
    readonly property real group_top: column_top + Math.max(0, Math.floor((column_height - 2 * Theme.space_xl - group_height) / 2))

    // Countdown column: as wide as the QR plate, unless a line needs more; the text buttons'
    // 12 px padding hangs past its right edge.
    readonly property int countdown_text_width: Math.ceil(countdown_text.implicitWidth)
    readonly property real countdown_minimum: Math.max(countdown_text_width + renew.implicitWidth - Theme.space_m,
                                                       copy.implicitWidth - Theme.space_m)
    readonly property real countdown_width: Math.max(Math.min(width - 2 * Theme.space_xl, Theme.qr_size), countdown_minimum)

    // The x that centres a column `w` wide between the 24 px margins on whole pixels, the odd pixel
    // to the right; a column wider than that room starts at the left margin.
    function centred_x(w) {
        return Theme.space_xl + Math.floor(Math.max(0, width - 2 * Theme.space_xl - w) / 2);
    }

    Accessible.role: Accessible.Pane
    Accessible.name: Strings.pairing_label

    // For the window's focus owner: the pill, the slot of the menu, and where a control stands
    // (the screen has no place a control would hand the focus on to).
    readonly property Item pill: controls.pill_button
    readonly property Item menu_slot: menu_loader

    function place_of(item) {
        return null;
    }
    function focus_place(section, top, card, stop) {
        return false;
    }
    function focus_card(index) {
        return false;
    }

    // Top row, left: the store card.
    PlayCard {
        id: card
        objectName: "play_card"
        enabled: !screen.menu_open
        anchors.left: parent.left
        anchors.leftMargin: Theme.space_xl
        anchors.top: parent.top
        anchors.topMargin: Theme.space_xl
        width: Math.max(card.minimum_width, Math.min(card.preferred_width, screen.play_width))
        qr: screen.store_qr
        onOpen_store: screen.open_play_store()
    }

    // Top row, middle: the brand, centred in its slot.
    Item {
        id: brand
        objectName: "brand_slot"
        x: Theme.space_xl + screen.play_width + Theme.space_l
        anchors.top: parent.top
        anchors.topMargin: Theme.space_xl
        width: screen.brand_width
        height: Theme.touch_size

        Text {
            textFormat: Text.PlainText
            id: brand_text
            objectName: "brand_text"
            // Centred on whole pixels with the chip at its preferred width.
            x: Math.max(0, Math.floor((brand.width - screen.brand_preferred) / 2))
            width: screen.brand_text_width
            height: parent.height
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
            anchors.left: brand_text.right
            anchors.leftMargin: Theme.space_m
            anchors.verticalCenter: parent.verticalCenter
            width: Math.max(chip.minimum_width, Math.min(chip.preferred_width, brand.width - brand_text.width - Theme.space_m))
            text: screen.network_name
            summary: screen.network_summary
        }
    }

    // Top row, right: the language controls and, under them, the way back to the devices.
    Item {
        id: right_area
        objectName: "right_area"
        enabled: !screen.menu_open
        anchors.right: parent.right
        anchors.rightMargin: Theme.space_xl
        anchors.top: parent.top
        anchors.topMargin: Theme.space_xl
        width: screen.right_width
        height: screen.right_height

        LanguageControls {
            id: controls
            objectName: "controls"
            anchors.right: parent.right
            width: Math.max(controls.minimum_width, Math.min(controls.preferred_width, right_area.width))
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
            anchors.right: parent.right
            anchors.top: controls.bottom
            anchors.topMargin: Theme.space_s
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

    // Main column, from under the top row to the bottom edge. Where the group is taller than the
    // column even with the code at its smallest, the column scrolls instead of cutting it off.
    ScrollArea {
        id: column_area
        objectName: "column_area"
        enabled: !screen.menu_open
        y: screen.column_top
        width: screen.width
        height: Math.max(0, screen.height - y)
        clip: contentHeight > height
        // "Renew now" comes into view with the whole code above it, the one it renews.
        group_of: (part) => part === renew ? plate : null
        contentWidth: width
        contentHeight: Math.max(height, screen.group_top - screen.column_top + screen.group_height + Theme.space_xl)

        Text {
            textFormat: Text.PlainText
            id: title
            objectName: "pairing_title"
            anchors.left: parent.left
            anchors.leftMargin: Theme.space_xl
            anchors.right: parent.right
            anchors.rightMargin: Theme.space_xl
            y: screen.group_top - screen.column_top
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
            // Centred on whole pixels, the odd one to the right, even when wider than the margins leave.
            x: Theme.space_xl + Math.floor((screen.width - 2 * Theme.space_xl - width) / 2)
            anchors.top: title.bottom
            anchors.topMargin: Theme.space_s
            width: Math.max(minimum, Math.min(one_line, Theme.instruction_max_width))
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
            x: screen.centred_x(width)
            anchors.top: instruction.bottom
            anchors.topMargin: Theme.space_xl
            width: Theme.qr_size
            height: screen.qr_height
            radius: Theme.card_radius
            color: Theme.primary_text

            QrView {
                objectName: "pairing_qr"
                anchors.fill: parent
                source: screen.pairing_qr
                label: Strings.pairing_qr_label
            }
        }

        // The countdown with "Renew now", the bar, "Copy code", the hint and the this-computer line,
        // 8 px apart; the text buttons reach 12 px past the column, so their captions end at its edge.
        // Chained by anchors rather than in a Column, so the height follows at once, not at the next
        // polish.
        Item {
            id: countdown
            objectName: "countdown_column"
            x: screen.centred_x(width)
            anchors.top: plate.bottom
            anchors.topMargin: Theme.space_xl
            width: screen.countdown_width
            // Down to the this-computer line while it exists, else to the hint.
            height: this_computer_loader.item ? this_computer_loader.y + this_computer_loader.height : hint.y + hint.height

            Item {
                id: countdown_row
                width: parent.width
                height: Theme.control_height

                // On the baseline of a centred line of its own font, as the "Renew now" caption beside it.
                // On that baseline a Devanagari line of this size, its marks standing above the headline,
                // rides high, so a Devanagari countdown centres its ink in the row instead.
                Caption {
                    id: countdown_text
                    objectName: "code_countdown"
                    readonly property bool devanagari: /[\u0900-\u097F]/.test(text)
                    // The row's middle less the ink's middle; tight bounds are measured from the baseline.
                    readonly property real ink_shift: height / 2 - (baselineOffset + countdown_ink.tightBoundingRect.y
                                                                    + countdown_ink.tightBoundingRect.height / 2)
                    width: Math.max(0, countdown.width + Theme.space_m - renew.width)
                    height: parent.height
                    text: screen.code_countdown_text
                    color: Theme.primary_text
                    font.pixelSize: Theme.title_size
                    font.weight: Font.Normal
                    font.letterSpacing: 0
                    shift: devanagari ? ink_shift : baseline_shift
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    Accessible.ignored: false

                    TextMetrics {
                        id: countdown_ink
                        font: countdown_text.font
                        text: countdown_text.text
                    }
                }
                TextButton {
                    id: renew
                    objectName: "renew_button"
                    anchors.right: parent.right
                    anchors.rightMargin: -Theme.space_m
                    text: Strings.renew_now_label
                    icon: "refresh"
                    onClicked: screen.renew_now()
                }
            }
            Rectangle {
                id: track
                objectName: "countdown_track"
                anchors.top: countdown_row.bottom
                anchors.topMargin: Theme.space_s
                width: countdown.width
                height: Theme.countdown_bar_height
                radius: Theme.pill_radius
                color: Theme.quiet_surface

                Rectangle {
                    objectName: "countdown_fill"
                    width: screen.code_life * countdown.width
                    height: parent.height
                    radius: Theme.pill_radius
                    color: Theme.accent
                }
            }
            TextButton {
                id: copy
                objectName: "copy_button"
                anchors.top: track.bottom
                anchors.topMargin: Theme.space_s
                anchors.right: parent.right
                anchors.rightMargin: -Theme.space_m
                width: Math.min(implicitWidth, countdown.width + Theme.space_m)
                text: screen.copy_label
                onClicked: screen.copy_code()
            }
            Text {
                textFormat: Text.PlainText
                id: hint
                objectName: "network_hint"
                anchors.top: copy.bottom
                anchors.topMargin: Theme.space_s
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
                anchors.top: hint.bottom
                anchors.topMargin: Theme.space_s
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
    }

    // Ids of this file used inside its components below: qmllint 6.4 resolves them only under
    // "pragma ComponentBehavior: Bound", which Qt 6.4's Loader cannot instantiate.
    // qmllint disable unqualified
    // The language menu, over everything else and first to take pointer input.
    Loader {
        id: menu_loader
        objectName: "menu_loader"
        anchors.fill: parent
        active: screen.menu_open
        sourceComponent: LanguageMenu {
            objectName: "language_menu"
            anchor_bottom: controls.pill_bottom - screen.origin.y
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
