// QX517: reads two 1-Wire thermometers and shows their temperatures.
#include <QApplication>
#include <QIcon>

#include "app/QX517u1.h"
#include "ui/ui.h"

int main(int argc, char** argv) {
  ui::Application app(argc, argv);
  QApplication::setDesktopFileName(QStringLiteral("qx517"));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/qx517.svg")));
  TQX517f1 QX517f1(app);
  return app.Run(QX517f1);
}
