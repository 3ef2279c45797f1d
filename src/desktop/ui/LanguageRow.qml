// One language of the language menu: its own name over its English name, each with the search
// hit underlined, and the filled background and check mark of the current choice. `row` is one
// row of the menu's model (its roles as properties); the names are never cut.
import QtQuick
import Holvane.Ui

ButtonBase {
    id: language_row

    property var row: null

    readonly property bool current: row !== null && row.current === true
    // The check mark and its 12 px gap from the names.
    readonly property int check_space: current ? Theme.small_icon_size + Theme.space_m : 0
    readonly property int min_width: Math.max(native_line.min_width, english_line.min_width) + 2 * Theme.space_m + check_space
    readonly property real block_height: native_line.line_height + english_line.line_height

    implicitWidth: min_width
    implicitHeight: Math.max(block_height, current ? Theme.small_icon_size : 0) + 2 * Theme.language_row_padding_y
    radius: Theme.row_radius
    state_color: Theme.primary_text
    color: current ? Theme.chosen_background : "transparent"

    Accessible.role: Accessible.RadioButton
    Accessible.name: row !== null ? row.native : ""
    Accessible.description: row !== null ? row.english : ""
    Accessible.checkable: true
    Accessible.checked: current
    // A radio button also offers the toggle action; it clicks like the default action.
    Accessible.onToggleAction: language_row.clicked()

    Item {
        objectName: "names"
        // The names and the check mark are centred in the row less its paddings, at the half pixel
        // an odd height gives, and stay at the top padding in a row too low for them.
        x: Theme.space_m
        y: Theme.language_row_padding_y
           + Math.max(0, (language_row.height - 2 * Theme.language_row_padding_y - language_row.block_height) / 2)
        width: Math.max(0, language_row.width - 2 * Theme.space_m - language_row.check_space)
        height: language_row.block_height

        HighlightLine {
            id: native_line
            objectName: "native_line"
            width: parent.width
            pre: language_row.row !== null ? language_row.row.native_pre : ""
            hit: language_row.row !== null ? language_row.row.native_hit : ""
            post: language_row.row !== null ? language_row.row.native_post : ""
            font_size: Theme.body_size
            font_weight: Font.Medium
            plain_color: language_row.current ? Theme.chosen_text : Theme.primary_text
            hit_color: language_row.current ? Theme.chosen_text : Theme.accent
        }
        HighlightLine {
            id: english_line
            objectName: "english_line"
            y: native_line.line_height
            width: parent.width
            pre: language_row.row !== null ? language_row.row.english_pre : ""
            hit: language_row.row !== null ? language_row.row.english_hit : ""
            post: language_row.row !== null ? language_row.row.english_post : ""
            font_size: Theme.small_size
            font_weight: Font.Normal
            plain_color: language_row.current ? Theme.chosen_text : Theme.secondary_text
            hit_color: language_row.current ? Theme.chosen_text : Theme.accent
        }
    }

    Icon {
        objectName: "check_icon"
        visible: language_row.current
        anchors.right: parent.right
        anchors.rightMargin: Theme.space_m
        y: Theme.language_row_padding_y
           + Math.max(0, (language_row.height - 2 * Theme.language_row_padding_y - height) / 2)
        width: Theme.small_icon_size
        height: Theme.small_icon_size
        name: "check"
        tint: Theme.chosen_text
    }
}
