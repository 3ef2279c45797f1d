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

    readonly property real preferred_height: Math.max(Theme.badge_size, main_column.implicitHeight) + 2 * Theme.banner_padding
    // The main column's minimum: a wrapping title that may elide shrinks to an ellipsis; the figures
    // row keeps both figures whole with its two 12 px spacings.
    readonly property real minimum_width: Theme.banner_side_room + Math.max(Math.min(Math.ceil(ellipsis.advanceWidth), Math.ceil(title.implicitWidth)),
                                                                            body_words.longest,
                                                                            Math.ceil(used.implicitWidth) + Math.ceil(free.implicitWidth) + 2 * Theme.space_m,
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

    // The message, the usage bar with its figures, and the button, from the top.
    Column {
        id: main_column
        objectName: "main_column"
        anchors.left: badge.right
        anchors.leftMargin: Theme.banner_spacing
        anchors.right: parent.right
        anchors.rightMargin: Theme.space_xl
        anchors.top: badge.top
        spacing: Theme.space_l

        Column {
            width: parent.width
            spacing: Theme.space_xs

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
        }
        Column {
            width: parent.width
            spacing: Theme.usage_spacing

            Rectangle {
                id: track
                objectName: "usage_track"
                width: parent.width
                height: Theme.usage_bar_height
                radius: Theme.pill_radius
                color: Theme.window
                Accessible.role: Accessible.Graphic
                Accessible.name: banner.full_text

                Rectangle {
                    objectName: "usage_fill"
                    width: banner.fill * track.width
                    height: parent.height
                    radius: Theme.pill_radius
                    color: Theme.warning
                }
            }
            // The used figure at the left end, the free figure at the right end.
            Item {
                width: parent.width
                height: Math.max(used.height, free.height)

                Text {
                    id: used
                    objectName: "used_figure"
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
                    anchors.right: parent.right
                    // Whole pixels, so the figure's right edge is the column's.
                    width: Math.ceil(implicitWidth)
                    horizontalAlignment: Text.AlignRight
                    text: banner.free_text
                    textFormat: Text.PlainText
                    color: Theme.primary_text
                    font.pixelSize: Theme.small_size
                    wrapMode: Text.NoWrap
                    Accessible.ignored: true
                }
            }
        }
        FilledButton {
            id: button
            objectName: "check_disk_button"
            text: Strings.check_again_label
            label: Strings.check_again_label
            icon: "refresh"
            fill_color: Theme.warning
            text_color: Theme.on_warning
            onClicked: banner.check_again()
        }
    }
}
