// The stop action a signal runs when it closes a window: shared by both platforms' signal closers.
#include "app/signal_close.h"

#include <QMetaObject>
#include <QPointer>

SignalCloser::SignalCloser(QObject* window, QObject* parent)
    : SignalCloser(
          [window = QPointer<QObject>(window)] {
              if (!window) return;
              if (!QMetaObject::invokeMethod(window, "closeWithoutAsking", Qt::DirectConnection))
                  QMetaObject::invokeMethod(window, "close", Qt::DirectConnection);
          },
          parent) {}
