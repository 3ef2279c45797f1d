// A warning card with an amber badge, a title and a message; it takes no input.
import QtQuick
import Holvane.Ui

Rectangle {
    id: banner

    property string title
    property string body

    readonly property real text_width: width - 116
    readonly property real preferred_height: 20 + Math.max(48, title_text.height + 4 + body_text.height) + 20
    readonly property real minimum_width: 116 + Math.max(Math.min(Math.ceil(ellipsis.advanceWidth), Math.ceil(title_text.implicitWidth)),
                                                         body_words.longest)

    implicitHeight: preferred_height
    color: Theme.warning_surface
    radius: Theme.card_radius
    border.width: 1
    border.color: Theme.warning
    Accessible.role: Accessible.Grouping
    Accessible.name: banner.title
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
        color: Theme.warning

        Icon {
            anchors.centerIn: parent
            width: 28
            height: 28
            name: "warning"
            tint: Theme.on_warning
        }
    }

    Column {
        objectName: "texts"
        x: 92
        y: 20
        width: banner.text_width
        spacing: Theme.space_xs

        Text {
            id: title_text
            objectName: "title"
            width: parent.width
            text: banner.title
            textFormat: Text.PlainText
            color: Theme.warning
            font.pixelSize: Theme.headline_size
            font.weight: Font.Medium
            wrapMode: Text.WordWrap
            elide: Text.ElideRight
            Accessible.ignored: true
        }
        Text {
            id: body_text
            objectName: "body"
            width: parent.width
            text: banner.body
            textFormat: Text.PlainText
            color: Theme.primary_text
            font.pixelSize: Theme.body_size
            wrapMode: Text.WordWrap
            clip: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
