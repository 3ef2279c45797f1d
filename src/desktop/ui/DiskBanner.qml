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
    color: "#3B2E12"
    radius: 16
    border.width: 1
    border.color: "#EFC067"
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
        radius: 12
        color: "#EFC067"

        Icon {
            x: 10
            y: 10
            width: 28
            height: 28
            name: "warning"
            tint: "#3B2E12"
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
            color: "#EFC067"
            font.pixelSize: 22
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
            color: "#E5EBE6"
            font.pixelSize: 15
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
            radius: 999
            color: "#141816"
            Accessible.role: Accessible.Graphic
            Accessible.name: banner.full_text

            Rectangle {
                objectName: "usage_fill"
                width: banner.fill * track.width
                height: 8
                radius: 999
                color: "#EFC067"
            }
        }
        Text {
            id: used
            objectName: "used_figure"
            y: track.y + 8 + 6
            text: banner.used_text
            textFormat: Text.PlainText
            color: "#E5EBE6"
            font.pixelSize: 13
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
            color: "#E5EBE6"
            font.pixelSize: 13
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
            fill_color: "#EFC067"
            text_color: "#3B2E12"
            onClicked: banner.check_again()
        }
    }
}
