// The low-disk banner: why receiving is paused, the disk's usage bar with the used and free
// figures, and "Check again".
import QtQuick
import Holvane.Ui

Rectangle {
    id: banner

    property string alert_text
    property real fill
    property string full_text
    property string free_text
    property string used_text

    signal check_again()

    readonly property real column_width: width - 116
    readonly property real message_height: title.height + 4 + body.height
    readonly property real usage_height: 8 + 6 + Math.max(used.height, free.height)
    readonly property real preferred_height: 20 + Math.max(48, message_height + 16 + usage_height + 16 + 40) + 20
    readonly property real minimum_width: 116 + Math.max(Math.min(Math.ceil(ellipsis.advanceWidth), Math.ceil(title.implicitWidth)),
                                                         body_words.longest,
                                                         Math.ceil(used.implicitWidth) + Math.ceil(free.implicitWidth) + 24,
                                                         button.implicitWidth)

    implicitHeight: preferred_height
    color: Theme.warning_surface
    radius: Theme.card_radius
    border.width: 1
    border.color: Theme.warning
    Accessible.role: Accessible.Grouping
    Accessible.name: Strings.disk_full_title
    Accessible.description: banner.free_text

    TextMetrics {
        id: ellipsis
        font: title.font
        text: "\u2026"
    }
    WordMetrics {
        id: body_words
        text: banner.alert_text
        font: body.font
    }

    Rectangle {
        objectName: "badge"
        x: 24
        y: 20
        width: 48
        height: 48
        radius: Theme.panel_radius
        color: Theme.warning

        Icon {
            x: 10
            y: 10
            width: 28
            height: 28
            name: "warning"
            tint: Theme.on_warning
        }
    }

    Item {
        objectName: "main_column"
        x: 92
        y: 20
        width: banner.column_width
        height: banner.height - 40

        Text {
            textFormat: Text.PlainText
            id: title
            objectName: "title"
            width: parent.width
            text: Strings.disk_full_title
            color: Theme.warning
            font.pixelSize: Theme.headline_size
            font.weight: Font.Medium
            wrapMode: Text.WordWrap
            elide: Text.ElideRight
            Accessible.ignored: true
        }
        Text {
            id: body
            objectName: "body"
            y: title.height + 4
            width: parent.width
            text: banner.alert_text
            textFormat: Text.PlainText
            color: Theme.primary_text
            font.pixelSize: Theme.body_size
            wrapMode: Text.WordWrap
            clip: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Rectangle {
            id: track
            objectName: "usage_track"
            y: banner.message_height + 16
            width: parent.width
            height: 8
            radius: Theme.pill_radius
            color: Theme.window
            Accessible.role: Accessible.Graphic
            Accessible.name: banner.full_text

            Rectangle {
                objectName: "usage_fill"
                width: banner.fill * track.width
                height: 8
                radius: Theme.pill_radius
                color: Theme.warning
            }
        }
        Text {
            id: used
            objectName: "used_figure"
            y: track.y + 8 + 6
            text: banner.used_text
            textFormat: Text.PlainText
            color: Theme.primary_text
            font.pixelSize: Theme.small_size
            wrapMode: Text.NoWrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            id: free
            objectName: "free_figure"
            x: parent.width - width
            y: track.y + 8 + 6
            width: Math.ceil(implicitWidth)
            horizontalAlignment: Text.AlignRight
            text: banner.free_text
            textFormat: Text.PlainText
            color: Theme.primary_text
            font.pixelSize: Theme.small_size
            wrapMode: Text.NoWrap
            Accessible.ignored: true
        }
        FilledButton {
            id: button
            objectName: "check_disk_button"
            y: banner.message_height + 16 + banner.usage_height + 16
            width: Math.max(implicitWidth, Math.min(parent.width, implicitWidth))
            text: Strings.check_again_label
            label: Strings.check_again_label
            icon: "refresh"
            fill_color: Theme.warning
            text_color: Theme.on_warning
            onClicked: banner.check_again()
        }
    }
}
