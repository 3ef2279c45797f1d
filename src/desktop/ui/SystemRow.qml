// The language menu's first entry, the choice to follow the system language: a monitor icon,
// the fixed title over the name of the language the system resolves to, and a check mark while
// it is the current choice. Its user gives it its place and size.
import QtQuick
import Holvane.Ui

ButtonBase {
    id: row

    property bool chosen: false
    property string name

    readonly property color content_color: chosen ? Theme.chosen_text : Theme.primary_text
    // What the check cell and its gap take from the text cell.
    readonly property int check_space: chosen ? Theme.small_icon_size + Theme.space_m : 0
    // A line's smallest width: its natural width, or that of "…" when smaller.
    readonly property int text_min_width: Math.max(Math.ceil(Math.min(title.implicitWidth, ellipsis.advanceWidth)),
                                                   Math.ceil(Math.min(subtitle.implicitWidth, ellipsis_small.advanceWidth)))
    readonly property int text_width: Math.max(Math.ceil(title.implicitWidth), Math.ceil(subtitle.implicitWidth))
    // 12 on either side, the icon and its 12 px gap.
    readonly property int text_room: 2 * Theme.space_m + Theme.row_icon_size + Theme.space_m
    readonly property int min_width: text_min_width + text_room + check_space
    readonly property real block_height: title.implicitHeight + subtitle.implicitHeight

    implicitWidth: text_width + text_room + check_space
    implicitHeight: Math.max(Theme.row_icon_size, block_height) + 2 * Theme.space_s
    radius: Theme.row_radius
    state_color: Theme.primary_text
    color: chosen ? Theme.chosen_background : "transparent"

    Accessible.role: Accessible.RadioButton
    Accessible.name: Strings.system_language_label
    Accessible.description: name
    Accessible.checkable: true
    Accessible.checked: chosen
    // A radio button also offers the toggle action; it clicks like the default action.
    Accessible.onToggleAction: row.clicked()

    TextMetrics {
        id: ellipsis
        font: title.font
        text: "\u2026"
    }
    TextMetrics {
        id: ellipsis_small
        font: subtitle.font
        text: "\u2026"
    }

    Icon {
        objectName: "monitor_icon"
        // The icons are centred in the row less its 8 px paddings, at the half pixel an odd height
        // gives, and stay at the top padding in a row too low for them.
        x: Theme.space_m
        y: Theme.space_s + Math.max(0, row.height - 2 * Theme.space_s - height) / 2
        width: Theme.row_icon_size
        height: Theme.row_icon_size
        name: "monitor"
        tint: row.content_color
    }

    Item {
        objectName: "text_cell"
        x: 2 * Theme.space_m + Theme.row_icon_size
        y: Theme.space_s
        width: Math.max(0, row.width - row.text_room - row.check_space)
        height: Math.max(0, row.height - 2 * Theme.space_s)

        Text {
            id: title
            objectName: "title"
            y: Math.max(0, (parent.height - row.block_height) / 2)
            width: parent.width
            text: Strings.system_language_label
            font.pixelSize: Theme.body_size
            font.weight: Font.Medium
            color: row.content_color
            elide: Text.ElideRight
            wrapMode: Text.NoWrap
            Accessible.ignored: true
        }
        Text {
            id: subtitle
            objectName: "subtitle"
            y: title.y + title.implicitHeight
            width: parent.width
            text: row.name
            font.pixelSize: Theme.small_size
            color: row.chosen ? Theme.chosen_text : Theme.secondary_text
            elide: Text.ElideRight
            wrapMode: Text.NoWrap
            Accessible.ignored: true
        }
    }

    Icon {
        objectName: "check_icon"
        visible: row.chosen
        anchors.right: parent.right
        anchors.rightMargin: Theme.space_m
        y: Theme.space_s + Math.max(0, row.height - 2 * Theme.space_s - height) / 2
        width: Theme.small_icon_size
        height: Theme.small_icon_size
        name: "check"
        tint: Theme.chosen_text
    }
}
