// A button caption: one line, never wrapped or elided, at the window's default family.
import QtQuick
import Holvane.Ui

Text {
    textFormat: Text.PlainText
    // The natural one-line width rounded up to a whole pixel.
    readonly property int natural_width: Math.ceil(implicitWidth)

    font.pixelSize: 15
    font.weight: Font.Medium
    font.letterSpacing: 0.1
    verticalAlignment: Text.AlignVCenter
    wrapMode: Text.NoWrap
    elide: Text.ElideNone
    Accessible.ignored: true
}
