// One device's paths-too-long banner: the message, the refused paths while open, and the
// show/hide and Dismiss buttons. It shows its row as it stands and changes nothing itself.
import QtQuick
import QtQuick.Layouts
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

    readonly property real preferred_height: Math.max(Theme.badge_size, text_column.implicitHeight) + 2 * Theme.banner_padding
    // The text column's minimum: a wrapping title that may elide shrinks to an ellipsis; the
    // buttons stay whole side by side.
    readonly property real minimum_width: Theme.banner_side_room + Math.max(Math.min(Math.ceil(ellipsis.advanceWidth), Math.ceil(title_text.implicitWidth)),
                                                                            body_words.longest,
                                                                            path_list.item ? path_list.item.minimum_width : 0,
                                                                            buttons.implicitWidth)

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

    Badge {
        id: badge
        objectName: "badge"
        anchors.left: parent.left
        anchors.leftMargin: Theme.space_xl
        anchors.top: parent.top
        anchors.topMargin: Theme.banner_padding
        color: Theme.error
        tint: Theme.on_error
    }

    // A layout, not a Column: the open list is a cell with its spacing even while it is 0 px tall.
    ColumnLayout {
        id: text_column
        objectName: "text_column"
        anchors.left: badge.right
        anchors.leftMargin: Theme.banner_spacing
        anchors.right: parent.right
        anchors.rightMargin: Theme.space_xl
        anchors.top: badge.top
        spacing: Theme.space_m

        Text {
            textFormat: Text.PlainText
            id: title_text
            objectName: "title"
            Layout.fillWidth: true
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
            Layout.fillWidth: true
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
            Layout.fillWidth: true
            visible: active
            active: banner.expanded
            sourceComponent: PathList {
                paths: banner.paths
                more: banner.more
            }
        }
        // qmllint enable unqualified
        Row {
            id: buttons
            spacing: Theme.space_m

            ExpandButton {
                objectName: "toggle_button"
                text: banner.toggle_text
                label: banner.toggle_label
                expanded: banner.expanded
                onClicked: banner.toggle_clicked()
            }
            FilledButton {
                objectName: "dismiss_button"
                text: Strings.dismiss_label
                label: banner.dismiss_alert_label
                fill_color: Theme.error
                text_color: Theme.on_error
                onClicked: banner.dismiss_clicked()
            }
        }
    }
}
