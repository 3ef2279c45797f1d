// A QR image magnified by a whole number, nearest-neighbour.
import QtQuick
import Holvane.Ui

QrItem {
    property string label

    Accessible.role: Accessible.Graphic
    Accessible.name: label
}
