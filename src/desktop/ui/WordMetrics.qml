// The width of a text's widest word in a font: the narrowest a word-wrapped text can become.
import QtQuick

Item {
    property string text
    property alias font: metrics.font
    readonly property real longest: {
        let widest = 0;
        for (const word of text.split(/\s+/)) widest = Math.max(widest, metrics.advanceWidth(word));
        return Math.ceil(widest);
    }

    visible: false

    FontMetrics {
        id: metrics
    }
}
