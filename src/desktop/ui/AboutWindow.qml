// The About window: the product name, the version line, the description and Close. It has its
// own engine, so `Strings` here is this window's own, filled by the shell. A dialog of the main
// window (the shell makes that its transient parent), it opens with Close holding the focus.
import QtQuick
import QtQuick.Window
import Holvane.Ui

Window {
    id: window

    property string version_text

    signal dismiss()

    // The rows' natural widths; the description may wrap, so only the others bound the minimum.
    readonly property real natural_min: Math.max(Math.ceil(product_measure.implicitWidth), Math.ceil(version_measure.implicitWidth),
                                                 close_button.implicitWidth)
    // Heights are those of the rows laid out in P - 48, P = max(the widest natural row + 48, 440):
    // the 24 px margins, three 12 px spacings and the 48 px button row.
    readonly property real layout_width: Math.max(2 * Theme.space_xl + Math.max(natural_min, Math.ceil(blurb_measure.implicitWidth)),
                                                  Theme.dialog_width) - 2 * Theme.space_xl
    readonly property real content_height: 2 * Theme.space_xl + 3 * Theme.space_m + Math.ceil(product_measure.implicitHeight)
                                           + Math.ceil(version_measure.implicitHeight) + Math.ceil(blurb_wrapped.implicitHeight)
                                           + Theme.space_s + Theme.control_height

    title: Strings.about_title
    flags: Qt.Dialog
    color: Theme.window
    minimumWidth: 2 * Theme.space_xl + natural_min
    minimumHeight: content_height
    width: Theme.dialog_width
    height: content_height
    visible: false
    onVisibleChanged: if (visible) close_button.take_focus()

    Column {
        objectName: "rows"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: Theme.space_xl
        spacing: Theme.space_m
        Text {
            textFormat: Text.PlainText
            objectName: "product"
            width: parent.width
            text: "Holvane"
            color: Theme.primary_text
            font.pixelSize: Theme.headline_size
            font.weight: Font.Medium
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.NoWrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            textFormat: Text.PlainText
            objectName: "version"
            width: parent.width
            text: window.version_text
            color: Theme.primary_text
            font.pixelSize: Theme.body_size
            font.weight: Font.Normal
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.NoWrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            textFormat: Text.PlainText
            objectName: "blurb"
            width: parent.width
            text: Strings.about_blurb
            color: Theme.secondary_text
            font.pixelSize: Theme.body_size
            font.weight: Font.Normal
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Item {
            objectName: "button_row"
            width: parent.width
            height: Theme.space_s + Theme.control_height

            FilledButton {
                id: close_button
                objectName: "close_button"
                // Centred, but never past the row's left edge: the button keeps its natural width.
                x: Math.max(parent.width - width, 0) / 2
                y: Theme.space_s
                width: implicitWidth
                text: Strings.close_label
                label: Strings.close_label
                onClicked: window.dismiss()
            }
        }
    }

    // The rows measured apart from the shown ones, for the window's size limits.
    Text {
        textFormat: Text.PlainText
        id: product_measure
        visible: false
        text: "Holvane"
        font.pixelSize: Theme.headline_size
        font.weight: Font.Medium
        Accessible.ignored: true
    }
    Text {
        textFormat: Text.PlainText
        id: version_measure
        visible: false
        text: window.version_text
        font.pixelSize: Theme.body_size
        Accessible.ignored: true
    }
    Text {
        textFormat: Text.PlainText
        id: blurb_measure
        visible: false
        text: Strings.about_blurb
        font.pixelSize: Theme.body_size
        Accessible.ignored: true
    }
    Text {
        textFormat: Text.PlainText
        id: blurb_wrapped
        visible: false
        width: window.layout_width
        text: Strings.about_blurb
        font.pixelSize: Theme.body_size
        wrapMode: Text.Wrap
        Accessible.ignored: true
    }
}
