(function () {
  'use strict';

  var config = window.__WS || {};
  var accessKey = typeof config.key === 'string' ? config.key : '';
  var httpPort = config.httpPort || 8080;
  var httpsPort = config.httpsPort || 8443;

  // ---- Connection and script object -------------------------------------

  var nextId = 1;
  var pending = {};
  var listeners = {};
  var outbox = [];
  var socket = null;
  var reconnectTimer = null;
  var updateReady = false;

  function on(name, callback) {
    (listeners[name] = listeners[name] || []).push(callback);
  }

  function emit(name, value) {
    var list = listeners[name] || [];
    for (var i = 0; i < list.length; i++) {
      try { list[i](value); } catch (e) { /* one listener never stops the others */ }
    }
  }

  function send(type, fields, expectReply) {
    var message = { id: 'm' + nextId, type: type };
    nextId++;
    if (fields) {
      for (var k in fields) {
        if (Object.prototype.hasOwnProperty.call(fields, k)) message[k] = fields[k];
      }
    }
    var result;
    if (expectReply) {
      result = new Promise(function (resolve) { pending[message.id] = resolve; });
    }
    if (socket && socket.readyState === WebSocket.OPEN) {
      try { socket.send(JSON.stringify(message)); } catch (e) { /* ignored */ }
    } else {
      outbox.push(message);
    }
    return result;
  }

  function connect() {
    var url = 'ws://' + window.location.hostname + ':' + httpPort + '/?key=' + encodeURIComponent(accessKey);
    var ws;
    try {
      ws = new WebSocket(url);
    } catch (e) {
      scheduleReconnect();
      return;
    }
    socket = ws;
    ws.onopen = function () {
      setServerOnline(true);
      var queued = outbox;
      outbox = [];
      for (var i = 0; i < queued.length; i++) {
        try { ws.send(JSON.stringify(queued[i])); } catch (e) { /* ignored */ }
      }
      send('getStatus');
      send('getVersion');
      send('checkForUpdates');
    };
    ws.onmessage = function (event) {
      var message;
      try { message = JSON.parse(event.data); } catch (e) { return; }
      if (!message || typeof message !== 'object') return;
      if (message.id !== undefined && Object.prototype.hasOwnProperty.call(pending, message.id)) {
        var resolve = pending[message.id];
        delete pending[message.id];
        resolve(message.data);
      }
      var data = message.data;
      switch (message.type) {
        case 'status': emit('status', data); hideOverlay(); break;
        case 'getVersionResponse': emit('version', data); break;
        case 'updateStatus': emit('updateStatus', data); break;
        case 'logStats': emit('logStats', data); break;
        case 'recentLogs': emit('recentLogs', (data && data.logs) || []); break;
        case 'logsCleaned': emit('logsCleaned', !!(data && data.success === true)); break;
        case 'loggingConfig': emit('loggingConfig', data); break;
        case 'loggingConfigSaved': emit('loggingConfigSaved', !!(data && data.success === true)); break;
        case 'clientsCount':
        case 'deviceConnected':
        case 'deviceDisconnected':
          send('getStatus');
          break;
        default: break;
      }
    };
    ws.onclose = function () {
      if (socket === ws) socket = null;
      setServerOnline(false);
      scheduleReconnect();
    };
    ws.onerror = function () {
      try { ws.close(); } catch (e) { /* ignored */ }
    };
  }

  function scheduleReconnect() {
    if (reconnectTimer !== null) clearTimeout(reconnectTimer);
    reconnectTimer = setTimeout(function () {
      reconnectTimer = null;
      connect();
    }, 2000);
  }

  var api = {
    getStatus: function () { send('getStatus'); },
    probeDevice: function () { send('probeDevice'); },
    reconnectDevice: function () { send('reconnect'); },
    regenerateKey: function () { send('regenerateKey'); },
    checkForUpdates: function () { send('checkForUpdates'); },
    applyUpdateAndRestart: function () { send('applyUpdateAndRestart'); },
    setAutoUpdateEnabled: function (state) { send('setAutoUpdateEnabled', { enabled: state }); },
    getAutoUpdateEnabled: function () {
      return send('getAutoUpdateEnabled', null, true).then(function (data) {
        return !!(data && data.enabled === true);
      });
    },
    setAutoStartupEnabled: function (state) { send('setAutoStartupEnabled', { enabled: state }); },
    getAutoStartupEnabled: function () {
      return send('getAutoStartupEnabled', null, true).then(function (data) {
        return data || { enabled: false };
      });
    },
    getLogStats: function () { send('getLogStats'); },
    getRecentLogs: function (count) { send('getRecentLogs', { lines: count }); },
    cleanOldLogs: function () { send('cleanOldLogs'); },
    getCurrentLoggingConfig: function () { send('getLoggingConfig'); },
    saveLoggingConfig: function (cfg) { send('saveLoggingConfig', { config: cfg }); },
    resetLoggingConfig: function () { send('resetLoggingConfig'); },
    setJSLogLevel: function (level) { send('setJSLogLevel', { level: level }); },
    setGlobalNativeLogLevel: function (level) { send('setNativeLogLevel', { level: level }); },
    setModuleLogLevel: function (module, level) { send('setModuleLogLevel', { module: module, level: level }); },
    setLoggingOption: function (option, state) { send('setLoggingOption', { option: option, enabled: state }); },
    getEffectiveSettings: function () { return send('getEffectiveSettings', null, true); },
    reloadSettings: function () { return send('reloadSettings', null, true); },
    openSettingsFile: function () { return send('openSettingsFile', null, true); },
    onStatusUpdate: function (cb) { on('status', cb); },
    onVersionInfo: function (cb) { on('version', cb); },
    onUpdateStatus: function (cb) { on('updateStatus', cb); },
    onLogStats: function (cb) { on('logStats', cb); },
    onRecentLogs: function (cb) { on('recentLogs', cb); },
    onLogsCleaned: function (cb) { on('logsCleaned', cb); },
    onLoggingConfigUpdate: function (cb) { on('loggingConfig', cb); },
    onLoggingConfigSaved: function (cb) { on('loggingConfigSaved', cb); },
    onAccessKey: function (cb) { try { cb(accessKey); } catch (e) { /* ignored */ } }
  };
  window.tavoraVedoze = api;

  // ---- Page helpers -------------------------------------------------------

  function $(id) { return document.getElementById(id); }

  function escapeHtml(text) {
    return String(text)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;')
      .replace(/'/g, '&#39;');
  }

  function setDot(id, state) {
    var dot = $(id);
    if (!dot) return;
    dot.className = 'status-dot' + (state ? ' ' + state : '');
  }

  function setServerOnline(online) {
    var text = $('server-status');
    if (!text) return;
    text.textContent = online ? 'Servidor: En línea' : 'Servidor: Fuera de línea';
    setDot('server-dot', online ? 'online' : 'offline');
  }

  var overlayHidden = false;
  function hideOverlay() {
    if (overlayHidden) return;
    overlayHidden = true;
    var overlay = $('loading-overlay');
    if (!overlay) return;
    overlay.classList.add('fading');
    setTimeout(function () {
      if (overlay.parentNode) overlay.parentNode.removeChild(overlay);
    }, 300);
  }
  setTimeout(hideOverlay, 6000);

  function flash(id, text, ok, ms) {
    var box = $(id);
    if (!box) return;
    box.textContent = text;
    box.className = 'status-message ' + (ok ? 'success' : 'error');
    if (box._timer) clearTimeout(box._timer);
    box._timer = setTimeout(function () { box.className = 'status-message hidden'; }, ms);
  }

  // ---- Device -------------------------------------------------------------

  function addInfoRow(body, label, value) {
    var row = document.createElement('tr');
    var a = document.createElement('td');
    a.className = 'label';
    a.textContent = label;
    var b = document.createElement('td');
    b.textContent = value;
    row.appendChild(a);
    row.appendChild(b);
    body.appendChild(row);
  }

  function orUnavailable(value) {
    return value === undefined || value === null || value === '' ? 'No disponible' : String(value);
  }

  function renderDeviceInfo(info) {
    var body = $('device-info-body');
    body.textContent = '';
    var information = info.information;
    var type = info.deviceType || (information && information.deviceType) || 'unknown';
    var signotec = String(type).toLowerCase() === 'signotec';
    var cap = info.capability;
    if (cap) {
      addInfoRow(body, 'Ancho de pantalla', cap.screenWidth + 'px');
      addInfoRow(body, 'Alto de pantalla', cap.screenHeight + 'px');
      addInfoRow(body, 'Resolución X', String(cap.tabletMaxX));
      addInfoRow(body, 'Resolución Y', String(cap.tabletMaxY));
      addInfoRow(body, 'Presión máxima', String(cap.tabletMaxPressure));
      if (!signotec) addInfoRow(body, 'Soporte de color', cap.supportsColor ? 'Sí' : 'No');
    }
    if (information) {
      addInfoRow(body, 'Modelo', orUnavailable(information.modelName));
      addInfoRow(body, 'Número de serie', orUnavailable(information.serialNumber));
      if (!signotec) addInfoRow(body, 'Firmware', orUnavailable(information.firmwareVersion));
    }
  }

  function renderStatus(data) {
    if (!data) return;
    if (data.serverRunning !== undefined) setServerOnline(data.serverRunning === true);
    var info = data.deviceInfo;
    if (data.deviceConnected === true) {
      setDot('device-dot', 'online');
      $('device-status').textContent = info && info.detected === true && info.connected === false
        ? 'Dispositivo: Detectado (no conectado)' : 'Dispositivo: Conectado';
      $('device-info').classList.remove('hidden');
      if (info) renderDeviceInfo(info);
    } else {
      setDot('device-dot', 'offline');
      $('device-status').textContent = 'Dispositivo: Desconectado';
      $('device-info').classList.add('hidden');
    }
    var n = data.connectedClients;
    if (n !== undefined) {
      $('clients-count').textContent = n === 1 ? '1 cliente conectado' : n + ' clientes conectados';
    }
  }

  // ---- Updates ------------------------------------------------------------

  function renderUpdate(data) {
    data = data || {};
    var button = $('btn-update');
    var text = $('update-status');
    button.disabled = false;
    setDot('update-dot', '');
    updateReady = data.pending === true;
    button.textContent = updateReady ? 'Actualizar y reiniciar' : 'Comprobar actualizaciones';
    switch (data.status) {
      case 'checking':
        text.textContent = data.message || 'Comprobando actualizaciones...';
        button.disabled = true;
        break;
      case 'available':
        text.textContent = data.message || 'Actualización disponible';
        setDot('update-dot', 'warning');
        break;
      case 'no-update':
        text.textContent = data.message || 'Sin actualizaciones disponibles';
        setDot('update-dot', 'online');
        break;
      case 'error':
        text.textContent = data.message || 'Error al comprobar actualizaciones';
        setDot('update-dot', 'error');
        break;
      default:
        text.textContent = 'Estado desconocido';
    }
  }

  // ---- Logs ---------------------------------------------------------------

  var levelClasses = [['[ERROR]', 'log-error'], ['[WARN]', 'log-warn'], ['[INFO]', 'log-info'], ['[DEBUG]', 'log-debug']];

  function renderLogLine(line) {
    var text = escapeHtml(line);
    for (var i = 0; i < levelClasses.length; i++) {
      if (String(line).indexOf(levelClasses[i][0]) !== -1) {
        return '<span class="' + levelClasses[i][1] + '">' + text + '</span>';
      }
    }
    return text;
  }

  function renderRecentLogs(lines) {
    var button = $('btn-view-logs');
    button.disabled = false;
    button.textContent = 'Ver logs';
    $('logs-panel').classList.remove('hidden');
    var view = $('logs-view');
    if (lines && lines.length) {
      var parts = [];
      for (var i = 0; i < lines.length; i++) parts.push(renderLogLine(lines[i]));
      view.innerHTML = parts.join('\n');
      view.scrollTop = view.scrollHeight;
    } else {
      view.textContent = 'No hay logs disponibles';
    }
  }

  function renderLogStats(data) {
    if (!data) {
      $('log-files').textContent = 'Error';
      $('log-size').textContent = 'N/A';
      $('log-directory').textContent = 'Error obteniendo estadísticas';
      return;
    }
    $('log-files').textContent = data.totalFiles + ' archivos';
    $('log-size').textContent = data.totalSizeMB + ' MB';
    $('log-directory').textContent = data.directory;
  }

  // ---- Settings -----------------------------------------------------------

  function settingsValue(value) {
    if (value === undefined || value === null || value === '') {
      return '<span class="undefined">(no definido)</span>';
    }
    return escapeHtml(value);
  }

  function renderSettings(data) {
    var rows = [];
    function section(title) {
      rows.push('<tr><td class="section" colspan="2">' + escapeHtml(title) + '</td></tr>');
    }
    function row(label, value) {
      rows.push('<tr><td class="label">' + escapeHtml(label) + '</td><td>' + settingsValue(value) + '</td></tr>');
    }
    if (data && data.path) $('settings-path').textContent = data.path;
    if (!data || data.exists !== true) {
      var message;
      if (data && data.malformed === true) {
        message = 'settings.json existe pero su JSON es inválido; se ignoran los overrides.';
        if (data.malformedDetail) message += ' ' + data.malformedDetail;
      } else {
        message = 'No existe settings.json: en cada firma se usan los parámetros que envía el cliente. Pulsa «Abrir fichero» para crearlo.';
      }
      rows.push('<tr><td colspan="2">' + escapeHtml(message) + '</td></tr>');
    } else {
      var cert = data.certificate || {};
      var tsa = data.tsa || {};
      var ocsp = data.ocsp || {};
      section('Certificado por defecto (PKCS#12)');
      row('Fichero', cert.pkcs12FilePath);
      row('Contraseña', cert.pkcs12Password);
      section('Sellado de tiempo (TSA)');
      row('URL', tsa.url);
      row('Usuario', tsa.user);
      row('Contraseña', tsa.password);
      section('Validación de revocación (OCSP)');
      row('URL', ocsp.url);
      row('Usuario', ocsp.user);
      row('Contraseña', ocsp.password);
    }
    section('Servidor (en ejecución)');
    row('Puerto ws', String(httpPort));
    row('Puerto wss', String(httpsPort));
    $('settings-body').innerHTML = rows.join('');
  }

  // ---- Start-up -----------------------------------------------------------

  connect();
  api.getEffectiveSettings().then(renderSettings);

  function wire() {
    api.getStatus();
    api.onStatusUpdate(renderStatus);
    api.onUpdateStatus(renderUpdate);
    api.onLogStats(renderLogStats);
    api.onRecentLogs(renderRecentLogs);
    api.onVersionInfo(function (data) {
      if (!data) return;
      $('footer').textContent = data.name + ' v' + data.version + ' (Build ' + data.buildNumber + ')';
    });

    var probe = $('btn-probe');
    probe.addEventListener('click', function () {
      api.probeDevice();
      probe.textContent = 'Detectando...';
      probe.disabled = true;
      setTimeout(function () {
        probe.textContent = 'Detectar detalles';
        probe.disabled = false;
      }, 5000);
    });
    $('btn-reconnect').addEventListener('click', function () { api.reconnectDevice(); });

    var update = $('btn-update');
    update.addEventListener('click', function () {
      if (updateReady) {
        api.applyUpdateAndRestart();
        $('update-status').textContent = 'Aplicando actualización y reiniciando...';
      } else {
        api.checkForUpdates();
        $('update-status').textContent = 'Comprobando actualizaciones...';
      }
      setDot('update-dot', '');
      update.disabled = true;
    });

    var autoUpdate = $('chk-auto-update');
    autoUpdate.addEventListener('change', function () { api.setAutoUpdateEnabled(autoUpdate.checked); });
    var autoStartup = $('chk-auto-startup');
    autoStartup.addEventListener('change', function () { api.setAutoStartupEnabled(autoStartup.checked); });

    var jsLevel = $('sel-js-level');
    var nativeLevel = $('sel-native-level');
    var consoleLogs = $('chk-console');
    var fileLogs = $('chk-file');
    jsLevel.addEventListener('change', function () {
      api.setJSLogLevel(jsLevel.value);
      flash('logging-message', 'Nivel de log JS actualizado', true, 3000);
    });
    nativeLevel.addEventListener('change', function () {
      api.setGlobalNativeLogLevel(nativeLevel.value);
      flash('logging-message', 'Nivel de log nativo global actualizado', true, 3000);
    });
    function optionChanged(option, box) {
      api.setLoggingOption(option, box.checked);
      flash('logging-message', 'Logging ' + option + ' ' + (box.checked ? 'habilitado' : 'deshabilitado'), true, 3000);
    }
    consoleLogs.addEventListener('change', function () { optionChanged('console', consoleLogs); });
    fileLogs.addEventListener('change', function () { optionChanged('file', fileLogs); });
    $('btn-save-logging').addEventListener('click', function () {
      api.saveLoggingConfig({
        jsLogLevel: jsLevel.value,
        nativeLogLevel: nativeLevel.value,
        consoleLogging: consoleLogs.checked,
        fileLogging: fileLogs.checked
      });
    });
    $('btn-reset-logging').addEventListener('click', function () {
      if (window.confirm('¿Estás seguro de que quieres restablecer la configuración de logging a los valores por defecto?')) {
        api.resetLoggingConfig();
      }
    });
    api.onLoggingConfigSaved(function (ok) {
      flash('logging-message', ok ? 'Configuración guardada correctamente' : 'Error al guardar la configuración', ok, 3000);
    });
    api.onLoggingConfigUpdate(function (data) {
      data = data || {};
      jsLevel.value = data.jsLogLevel || 'info';
      nativeLevel.value = data.nativeLogLevel || 'INFO';
      consoleLogs.checked = data.consoleLogging !== false;
      fileLogs.checked = data.fileLogging !== false;
    });

    $('btn-log-stats').addEventListener('click', function () { api.getLogStats(); });
    var clean = $('btn-clean-logs');
    clean.addEventListener('click', function () {
      if (!window.confirm('¿Estás seguro de que quieres limpiar los logs antiguos?')) return;
      clean.disabled = true;
      clean.textContent = 'Limpiando...';
      api.cleanOldLogs();
    });
    api.onLogsCleaned(function (ok) {
      clean.disabled = false;
      clean.textContent = 'Limpiar antiguos';
      if (ok) {
        window.alert('Logs antiguos limpiados correctamente');
        api.getLogStats();
      } else {
        window.alert('Error al limpiar logs antiguos');
      }
    });
    var view = $('btn-view-logs');
    view.addEventListener('click', function () {
      view.disabled = true;
      view.textContent = 'Cargando...';
      api.getRecentLogs(parseInt($('sel-log-lines').value, 10));
    });

    $('btn-open-settings').addEventListener('click', function () {
      api.openSettingsFile().then(function (data) {
        if (data && data.success) {
          flash('settings-message', data.opened === 'folder'
            ? 'settings.json no existe; abierta la carpeta para crearlo.'
            : 'Abierto settings.json en el editor.', true, 4000);
        } else {
          flash('settings-message', 'No se pudo abrir settings.json.', false, 4000);
        }
      });
    });
    $('btn-reload-settings').addEventListener('click', function () {
      api.reloadSettings().then(function (data) {
        renderSettings(data);
        flash('settings-message', 'Configuración recargada.', true, 4000);
      });
    });

    api.getAutoUpdateEnabled().then(function (enabled) { autoUpdate.checked = enabled; });
    api.getAutoStartupEnabled().then(function (data) {
      autoStartup.checked = data.enabled === true;
      if (data.managedByWindows === true) {
        autoStartup.disabled = true;
        $('auto-startup-label').textContent = 'El inicio con Windows se gestiona en Configuración > Aplicaciones > Inicio';
      }
    });
    api.getLogStats();
    api.getCurrentLoggingConfig();
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', wire);
  } else {
    wire();
  }
})();
