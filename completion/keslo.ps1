# PowerShell completion for keslo.exe. Load it in a session, or from your
# profile ($PROFILE), with:
#
#   . C:\path\to\keslo.ps1
#
#   keslo <Tab>              append, list, extract
#   keslo append <Tab>       file names (PowerShell's own)
#   keslo extract <Tab>      the names stored in .\archive.bin
#
# Stored names come from `keslo list`, asked for UTF-8; one that holds a
# control character is never offered. Every keslo run creates archive.bin
# where there is none, so completion runs keslo only where archive.bin
# already exists, and gives up on a listing that takes more than two
# seconds (another run holding the archive).

Register-ArgumentCompleter -Native -CommandName keslo, keslo.exe -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)

    # The words that start before the cursor, the program's own included;
    # the one being completed is the last of them unless it is still empty.
    $words = @($commandAst.CommandElements | Where-Object { $_.Extent.StartOffset -lt $cursorPosition })
    $position = if ($wordToComplete -eq '') { $words.Count } else { $words.Count - 1 }

    if ($position -eq 1) {
        'append', 'list', 'extract' | Where-Object { $_.StartsWith($wordToComplete, [StringComparison]::Ordinal) } |
            ForEach-Object { [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_) }
        return
    }
    if ($position -ne 2 -or $words[1].Extent.Text -ne 'extract' -or
        -not (Test-Path -LiteralPath 'archive.bin' -PathType Leaf)) {
        return
    }
    $program = Get-Command -Name keslo -CommandType Application -ErrorAction SilentlyContinue | Select-Object -First 1
    if (-not $program) { return }

    $start = [System.Diagnostics.ProcessStartInfo]::new($program.Source, 'list')
    $start.UseShellExecute = $false
    $start.RedirectStandardOutput = $true
    $start.StandardOutputEncoding = [System.Text.UTF8Encoding]::new($false)
    $start.WorkingDirectory = (Get-Location).ProviderPath
    $start.EnvironmentVariables['KESLO_CHARSET'] = 'UTF-8'
    $process = [System.Diagnostics.Process]::Start($start)
    $reading = $process.StandardOutput.ReadToEndAsync()
    if (-not $process.WaitForExit(2000)) {
        try { $process.Kill() } catch { }
        return
    }

    # PowerShell takes the typographic quotes for quotes too: U+2018 to U+201B
    # as the single quote, U+201C to U+201E as the double one.
    $single = "['\u2018\u2019\u201A\u201B]"
    $double = "[`"\u201C\u201D\u201E]"
    # What was typed, without the quotes PowerShell will take off.
    $typed = $wordToComplete
    if ($typed -match "^$single") { $typed = $typed.Substring(1) -replace "($single)\1", '$1' }
    elseif ($typed -match "^$double") { $typed = $typed.Substring(1) }
    # The heading, then each name after four spaces.
    $reading.Result.Split("`n") | Select-Object -Skip 1 | Where-Object { $_.StartsWith('    ') } |
        ForEach-Object { $_.Substring(4) } |
        Where-Object { $_ -notmatch '[\x00-\x1F\x7F-\x9F]' -and $_.StartsWith($typed, [StringComparison]::Ordinal) } |
        ForEach-Object {
            # In single quotes, where PowerShell would take the name apart,
            # each quote in it, typographic or not, doubled.
            $shown = if ($_ -match "[\s'`"``$&|;,(){}@#<>\u2018-\u201E]") {
                "'" + ($_ -replace "($single)", '$1$1') + "'"
            } else { $_ }
            [System.Management.Automation.CompletionResult]::new($shown, $_, 'ParameterValue', $_)
        }
}
