// A button caption: one line at the window's default family, never wrapped (nor elided, unless
// its user says so).
import QtQuick
import Holvane.Ui

Text {
    id: caption

    textFormat: Text.PlainText
    // The natural one-line width rounded up to a whole pixel.
    readonly property int natural_width: Math.ceil(implicitWidth)
    // Qt centres the line box of the faces that draw the line. A Devanagari face has a short
    // ascent and a deep descent, and a desktop face may draw its spaces, so such a caption would
    // sit up to 3 px above a Latin one. The caption moves to where a line of its own font sits
    // when centred, the same baseline in every script; a Latin line is that line already (0).
    readonly property real baseline_shift: (height - Math.ceil(own_font.ascent + own_font.descent)) / 2
                                           + own_font.ascent - baselineOffset
    // How far the caption is moved down: to that baseline unless its user centres it otherwise.
    property real shift: baseline_shift

    font.pixelSize: Theme.body_size
    font.weight: Font.Medium
    font.letterSpacing: Theme.label_spacing
    verticalAlignment: Text.AlignVCenter
    wrapMode: Text.NoWrap
    elide: Text.ElideNone
    transform: Translate { y: caption.shift }
    Accessible.ignored: true

    FontMetrics {
        id: own_font
        font: caption.font
    }
}
