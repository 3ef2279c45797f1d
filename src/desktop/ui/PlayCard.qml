// The store card: the QR code of the phone app's store page, a title, one sentence and a compact
// "Open in browser" button.
import QtQuick
import Holvane.Ui

Rectangle {
    id: card

    property alias qr: code.source

    signal open_store()

    // The text column's smallest and preferred widths: the largest of its three children's.
    readonly property int column_minimum: Math.max(Math.min(Math.ceil(title_measure.implicitWidth),
                                                            Math.ceil(ellipsis.implicitWidth)),
                                                   body_words.longest,
                                                   open_button.implicitWidth)
    readonly property int column_preferred: Math.max(Math.ceil(title_measure.implicitWidth),
                                                     Math.ceil(body_measure.implicitWidth),
                                                     open_button.implicitWidth)
    // What the code and the paddings take of the width: 12, the code, 16 on the left, 16 right.
    readonly property int side_room: Theme.space_m + Theme.store_qr_size + 2 * Theme.space_l
    readonly property int minimum_width: column_minimum + side_room
    readonly property int preferred_width: Math.max(column_minimum, Math.min(column_preferred, Theme.store_column_max_width))
                                           + side_room
    readonly property int maximum_width: Math.max(minimum_width, Theme.store_card_max_width)
    readonly property real column_width: Math.max(column_minimum, card.width - side_room)
    readonly property real column_height: title.height + Theme.space_xs + body.height + Theme.space_xs + open_button.height
    readonly property real fixed_height: Math.max(Theme.store_qr_size, column_height) + 2 * Theme.space_m

    implicitWidth: preferred_width
    implicitHeight: fixed_height
    height: fixed_height
    color: Theme.card
    border.width: 1
    border.color: Theme.border
    radius: Theme.card_radius
    Rectangle {
        id: qr_frame
        objectName: "qr_frame"
        anchors.left: parent.left
        anchors.leftMargin: Theme.space_m
        // The code and the column are centred on the card's height, at a half pixel if need be.
        y: (card.height - height) / 2
        width: Theme.store_qr_size
        height: Theme.store_qr_size
        radius: Theme.row_radius
        color: Theme.primary_text

        QrView {
            id: code
            objectName: "store_qr"
            anchors.fill: parent
            label: Strings.play_qr_label
        }
    }

    Item {
        id: column
        objectName: "play_column"
        anchors.left: qr_frame.right
        anchors.leftMargin: Theme.space_l
        y: (card.height - height) / 2
        width: card.column_width
        height: card.column_height

        Text {
            textFormat: Text.PlainText
            id: title
            objectName: "play_title"
            width: column.width
            text: Strings.play_title
            color: Theme.primary_text
            font.pixelSize: Theme.body_size
            font.weight: Font.Medium
            wrapMode: Text.WordWrap
            elide: Text.ElideRight
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            textFormat: Text.PlainText
            id: body
            objectName: "play_body"
            anchors.top: title.bottom
            anchors.topMargin: Theme.space_xs
            width: column.width
            text: Strings.play_body
            color: Theme.secondary_text
            font.pixelSize: Theme.small_size
            font.weight: Font.Normal
            wrapMode: Text.WordWrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        TextButton {
            id: open_button
            objectName: "open_store_button"
            anchors.top: body.bottom
            anchors.topMargin: Theme.space_xs
            width: implicitWidth
            compact: true
            text: Strings.open_in_browser_label
            onClicked: card.open_store()
        }
    }

    // Measuring copies: the one-line widths, and the body's widest unbreakable run.
    Text {
        textFormat: Text.PlainText
        id: title_measure
        visible: false
        text: title.text
        font: title.font
        Accessible.ignored: true
    }
    Text {
        textFormat: Text.PlainText
        id: ellipsis
        visible: false
        text: "…"
        font: title.font
        Accessible.ignored: true
    }
    Text {
        textFormat: Text.PlainText
        id: body_measure
        visible: false
        text: body.text
        font: body.font
        Accessible.ignored: true
    }
    WordMetrics {
        id: body_words
        text: body.text
        font: body.font
    }
}
