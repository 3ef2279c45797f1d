// One line of text in three pieces, the text before a search hit, the hit and the text after it;
// the hit is drawn in its own colour and underlined 3 px below the baseline. Each piece keeps its
// whole-pixel width: nothing is wrapped or cut, and a narrow line lets the text run past its end.
import QtQuick
import Holvane.Ui

Item {
    id: line

    property string pre
    property string hit
    property string post
    property real font_size: Theme.body_size
    property int font_weight: Font.Normal
    property color plain_color: Theme.primary_text
    property color hit_color: Theme.accent

    readonly property int pre_width: pre === "" ? 0 : Math.ceil(pre_text.implicitWidth)
    readonly property int hit_width: hit === "" ? 0 : Math.ceil(hit_text.implicitWidth)
    readonly property int post_width: post === "" ? 0 : Math.ceil(post_text.implicitWidth)
    // The smallest and preferred width alike: the full text.
    readonly property int min_width: pre_width + hit_width + post_width
    readonly property real line_height: Math.max(pre_text.implicitHeight, hit_text.implicitHeight, post_text.implicitHeight)

    implicitWidth: min_width
    implicitHeight: line_height
    height: line_height

    // Each piece is a direct child of the line.
    component Piece: Text {
        y: 0
        height: parent.line_height
        font.pixelSize: parent.font_size
        font.weight: parent.font_weight
        color: parent.plain_color
        wrapMode: Text.NoWrap
        elide: Text.ElideNone
        Accessible.ignored: true
    }

    Piece {
        id: pre_text
        objectName: "pre_text"
        x: 0
        width: line.pre_width
        text: line.pre
    }
    Piece {
        id: hit_text
        objectName: "hit_text"
        x: line.pre_width
        width: line.hit_width
        text: line.hit
        color: line.hit_color
    }
    Piece {
        id: post_text
        objectName: "post_text"
        x: line.pre_width + line.hit_width
        width: line.post_width
        text: line.post
    }

    FontMetrics {
        id: hit_metrics
        font: hit_text.font
    }

    Rectangle {
        objectName: "hit_underline"
        visible: line.hit !== ""
        x: line.pre_width
        y: hit_metrics.ascent + 3
        width: line.hit_width
        height: 1
        color: line.hit_color
    }
}
