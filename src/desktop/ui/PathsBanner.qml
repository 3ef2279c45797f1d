// One device's paths-too-long banner: the message, the refused paths while open, and the
// show/hide and Dismiss buttons. It shows its row as it stands and changes nothing itself.
import QtQuick
import Holvane.Ui

Rectangle {
    id: banner

    // The fields of the shown row; the repeater hands in only those that differ.
    property string body
    property string dismiss_alert_label
    property bool expanded
    property string more
    property var paths
    property string toggle_label
    property string toggle_text

    signal dismiss_clicked()
    signal toggle_clicked()

    readonly property real text_width: width - 116
    readonly property real list_height: path_list.item ? path_list.item.height : 0
    readonly property real buttons_y: body_text.y + body_text.height + 12 + (path_list.active ? list_height + 12 : 0)
    readonly property real preferred_height: 20 + Math.max(48, buttons_y + 40) + 20
    readonly property real minimum_width: 116 + Math.max(Math.min(Math.ceil(ellipsis.advanceWidth), Math.ceil(title_text.implicitWidth)),
                                                         body_words.longest,
                                                         path_list.item ? path_list.item.minimum_width : 0,
                                                         toggle.implicitWidth + 12 + dismiss.implicitWidth)

    implicitHeight: preferred_height
    color: Theme.error_surface
    radius: Theme.card_radius
    border.width: 1
    border.color: Theme.error
    Accessible.role: Accessible.Grouping
    Accessible.name: Strings.too_long_title
    Accessible.description: banner.body

    TextMetrics {
        id: ellipsis
        font: title_text.font
        text: "\u2026"
    }
    WordMetrics {
        id: body_words
        text: banner.body
        font: body_text.font
    }

    Rectangle {
        objectName: "badge"
        x: 24
        y: 20
        width: 48
        height: 48
        radius: Theme.panel_radius
        color: Theme.error

        Icon {
            x: 10
            y: 10
            width: 28
            height: 28
            name: "warning"
            tint: Theme.on_error
        }
    }

    Item {
        objectName: "text_column"
        x: 92
        y: 20
        width: banner.text_width
        height: banner.height - 40

        Text {
            textFormat: Text.PlainText
            id: title_text
            objectName: "title"
            width: parent.width
            text: Strings.too_long_title
            color: Theme.error
            font.pixelSize: Theme.headline_size
            font.weight: Font.Medium
            wrapMode: Text.WordWrap
            elide: Text.ElideRight
            Accessible.ignored: true
        }
        Text {
            id: body_text
            objectName: "body"
            y: title_text.height + 12
            width: parent.width
            text: banner.body
            textFormat: Text.PlainText
            color: Theme.primary_text
            font.pixelSize: Theme.body_size
            wrapMode: Text.WordWrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        // Exists only while the row is open; reopening builds it anew.
        // Ids of this file used inside its components below: qmllint 6.4 resolves them only under
        // "pragma ComponentBehavior: Bound", which Qt 6.4's Loader and Repeater cannot instantiate.
        // qmllint disable unqualified
        Loader {
            id: path_list
            objectName: "path_list_slot"
            y: body_text.y + body_text.height + 12
            width: parent.width
            active: banner.expanded
            sourceComponent: PathList {
                width: banner.text_width
                paths: banner.paths
                more: banner.more
            }
        }
        // qmllint enable unqualified
        ExpandButton {
            id: toggle
            objectName: "toggle_button"
            y: banner.buttons_y
            width: implicitWidth
            text: banner.toggle_text
            label: banner.toggle_label
            expanded: banner.expanded
            onClicked: banner.toggle_clicked()
        }
        FilledButton {
            id: dismiss
            objectName: "dismiss_button"
            x: toggle.width + 12
            y: banner.buttons_y
            width: implicitWidth
            text: Strings.dismiss_label
            label: banner.dismiss_alert_label
            fill_color: Theme.error
            text_color: Theme.on_error
            onClicked: banner.dismiss_clicked()
        }
    }
}
