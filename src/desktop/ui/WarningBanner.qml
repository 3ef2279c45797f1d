// A warning card with an amber badge, a title and a message; it takes no input.
import QtQuick
import Holvane.Ui

Rectangle {
    id: banner

    property string title
    property string body

    readonly property real preferred_height: Math.max(Theme.badge_size, title_text.height + Theme.space_xs + body_text.height)
                                             + 2 * Theme.banner_padding
    // A wrapping title that may elide shrinks to an ellipsis.
    readonly property real minimum_width: Theme.banner_side_room + Math.max(Math.min(Math.ceil(ellipsis.advanceWidth), Math.ceil(title_text.implicitWidth)),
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

    Badge {
        id: badge
        objectName: "badge"
        anchors.left: parent.left
        anchors.leftMargin: Theme.space_xl
        anchors.top: parent.top
        anchors.topMargin: Theme.banner_padding
        color: Theme.warning
        tint: Theme.on_warning
    }

    Column {
        id: texts
        objectName: "texts"
        anchors.left: badge.right
        anchors.leftMargin: Theme.banner_spacing
        anchors.right: parent.right
        anchors.rightMargin: Theme.space_xl
        anchors.top: badge.top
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
